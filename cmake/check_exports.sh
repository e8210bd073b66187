#!/usr/bin/env bash
# check_exports.sh <shared library>...
#
# A shared tamberline library exports its public API and nothing else: every defined
# dynamic symbol is tamberline's (its namespace, its typeinfo, vtables and thunks, the reload
# host's class, the market's C entry points, the JSON ABI symbol), none is GNU-unique, and nothing of a
# private class (NatsBridge::State, IntraIO::MessageQueue and SpinThenSleepMutex,
# IntraIOManager::RouterLock) or of the internal namespaces (details, nats_wire) is
# named. Private member functions are kept out at their declaration (TAMBERLINE_LOCAL);
# scripts/check-packages.sh compares the whole list with the symbols files.
#
# check_exports.sh <shared library>... --plugins <plugin>...
#
# After --plugins, each game-module plugin must export its C entry
# (tamberline_module_entry, tamberline/ModuleAbi.h), and every tamberline symbol it
# leaves undefined, which it resolves against the host at load time, must be one the
# libraries before --plugins export.
set -euo pipefail
status=0
libraries=()
plugins=()
while [ $# -gt 0 ]; do
  if [ "$1" = --plugins ]; then
    shift; plugins=("$@"); break
  fi
  libraries+=("$1"); shift
done
for library in "${libraries[@]}"; do
  symbols=$(nm -D --defined-only "$library")
  [ -n "$symbols" ] || { echo "$library: exports nothing"; status=1; continue; }
  unique=$(awk '$2 == "u"' <<<"$symbols")
  if [ -n "$unique" ]; then
    echo "$library: GNU-unique symbols:"; c++filt <<<"$unique"; status=1
  fi
  foreign=$(cut -d' ' -f3- <<<"$symbols" | c++filt | grep -Ev \
    '^((double |std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > )?tamberline::|typeinfo for tamberline::|typeinfo name for tamberline::|vtable for tamberline::|VTT for tamberline::|(non-)?virtual thunk to tamberline::|ClientUIDynamicModule::|tamberline_built_with_json_abi[a-z0-9_]*$|createModule$|destroyModule$|getModuleName$)' || true)
  if [ -n "$foreign" ]; then
    echo "$library: exports symbols that are not tamberline's:"; echo "$foreign"; status=1
  fi
  private=$(cut -d' ' -f3- <<<"$symbols" | c++filt | sed 's/(.*//' | grep -E '::(State|details|nats_wire|MessageQueue|SpinThenSleepMutex|RouterLock)(::|$)' || true)
  if [ -n "$private" ]; then
    echo "$library: exports private classes:"; echo "$private"; status=1
  fi
  [ $status -ne 0 ] || echo "$library: $(wc -l <<<"$symbols") symbols, all tamberline's API"
done
[ ${#plugins[@]} -eq 0 ] || exported=$(for library in "${libraries[@]}"; do
  nm -D --defined-only "$library" | awk '{print $3}'; done | sort -u)
for plugin in "${plugins[@]}"; do
  if ! nm -D --defined-only "$plugin" | awk '{print $3}' | grep -qx tamberline_module_entry; then
    echo "$plugin: does not export its entry tamberline_module_entry"; status=1
  fi
  needed=$(nm -D --undefined-only "$plugin" | awk '{print $2}' | sed 's/@.*//' |
    grep -E '^(_Z[A-Z]*10tamberline|tamberline_built_with_json_abi)' | sort -u || true)
  missing=$(comm -23 <(printf '%s\n' $needed | sed '/^$/d') <(printf '%s\n' "$exported"))
  if [ -n "$missing" ]; then
    echo "$plugin: needs tamberline symbols the libraries do not export:"
    c++filt <<<"$missing"; status=1
  else
    echo "$plugin: exports its entry; its $(printf '%s\n' $needed | sed '/^$/d' | wc -l) tamberline symbols resolve against the libraries"
  fi
done
exit $status
