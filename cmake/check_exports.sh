#!/usr/bin/env bash
# check_exports.sh <shared library>...
#
# A shared tamberline library exports its public API and nothing else: every defined
# dynamic symbol is tamberline's (its namespace, its typeinfo and vtables, the reload
# host's class, the market's C entry points), none is GNU-unique, and nothing of a
# private class (NatsBridge::State) or of the internal namespaces (details, nats_wire)
# is named.
set -euo pipefail
status=0
for library in "$@"; do
  symbols=$(nm -D --defined-only "$library")
  [ -n "$symbols" ] || { echo "$library: exports nothing"; status=1; continue; }
  unique=$(awk '$2 == "u"' <<<"$symbols")
  if [ -n "$unique" ]; then
    echo "$library: GNU-unique symbols:"; c++filt <<<"$unique"; status=1
  fi
  foreign=$(cut -d' ' -f3- <<<"$symbols" | c++filt | grep -Ev \
    '^((double |std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > )?tamberline::|typeinfo for tamberline::|typeinfo name for tamberline::|vtable for tamberline::|VTT for tamberline::|ClientUIDynamicModule::|createModule$|destroyModule$|getModuleName$)' || true)
  if [ -n "$foreign" ]; then
    echo "$library: exports symbols that are not tamberline's:"; echo "$foreign"; status=1
  fi
  private=$(cut -d' ' -f3- <<<"$symbols" | c++filt | sed 's/(.*//' | grep -E '::(State|details|nats_wire)(::|$)' || true)
  if [ -n "$private" ]; then
    echo "$library: exports private classes:"; echo "$private"; status=1
  fi
  [ $status -ne 0 ] || echo "$library: $(wc -l <<<"$symbols") symbols, all tamberline's API"
done
exit $status
