#!/usr/bin/env bash
# Builds the Debian packages as an archive would take them, from a shared build of the
# libraries and the programs joined by a static build of the libraries (each -dev
# package holds both kinds), and checks them as a distribution would:
#   - every package is there, and lintian --pedantic reports no error and no warning
#     (what it still reports as information is explained in the README);
#   - the shared libraries export tamberline's API only (cmake/check_exports.sh), and
#     exactly the symbols their packages' symbols files list (cmake/debian/);
#   - consumers built from the packages' files alone, unpacked into a scratch root,
#     build and run, against the shared and against the static libraries:
#     examples/game through find_package, a pkg-config consumer of libtamberline-dev,
#     a program that links only tamberline::nats, one that asks for the terrain
#     component alone and sets the console output, and a recording round trip of
#     libtamberline-record-dev (through find_package and pkg-config); a consumer
#     compiled with JSON_DIAGNOSTICS fails to link, naming the JSON ABI;
#   - the unpacked programs of tamberline-tools run: --help of each,
#     tamberline_host --check of a manifest naming the game's plugin, and the host
#     serving the installed map and market plugins from the installed example
#     manifest to world_client and tamberline_client over a loopback nats-server;
#   - a second build of the same commit in another folder makes the same bytes.
# Installs lintian on first use (apt-get).
#
# Usage: scripts/check-packages.sh [--update-symbols] [work dir]
# --update-symbols rewrites cmake/debian/*.symbols from what the libraries export
# (for a change of the API; a symbol's release is the project's version) and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
update_symbols=false
if [ "${1:-}" = --update-symbols ]; then
  update_symbols=true; shift
fi
work=$(realpath -m "${1:-build/packages-check}")
scripts/install-deps.sh lintian file binutils dpkg-dev
rm -rf "$work" && mkdir -p "$work"
started=$SECONDS

# Debian's build flags (hardening included, immediate binding too), as a Debian
# package build uses them, less -g: the packages are stripped (CPACK_STRIP_FILES),
# and debug information costs half as much time again as compiling without it. The
# build type adds -DNDEBUG only, so that the packaging flags choose the optimization.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags=$(sed -E 's/(^| )-g( |$)/ /' <<<"$cxxflags")
ldflags=$(dpkg-buildflags --get LDFLAGS)
# The packages' file times and changelog date: the last commit's (outside a git
# checkout this run's start, the same for both builds of the comparison).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(date +%s)
  fi
fi
export SOURCE_DATE_EPOCH
step() { echo "== $*"; }
quiet() {  # runs a command, shows its output only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; return 1; }
}

# build_packages <dir>: the static libraries in <dir>/static, the shared libraries and
# the programs in <dir>/shared, and the packages of both in <dir>/shared/packages.
build_packages() {
  local dir=$1 kind shared programs extra
  for kind in static shared; do
    shared=OFF programs=OFF extra=()
    if [ "$kind" = shared ]; then
      shared=ON programs=ON extra=("-DTAMBERLINE_PACKAGE_STATIC_TREE=$dir/static")
    fi
    # The folder's own path stays out of the objects, as the sources' does
    # (dpkg-buildflags maps the current directory).
    quiet cmake -S "$source" -B "$dir/$kind" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_SHARED_LIBS=$shared -DTAMBERLINE_BUILD_PROGRAMS=$programs \
      -DTAMBERLINE_BUILD_TESTS=OFF -DTAMBERLINE_BUILD_BENCHMARKS=OFF \
      -DTAMBERLINE_AREAS="core;terrain;market;plugin;reload;bridge;host;record;programs" \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_UNITY_BUILD=ON \
      "-DCMAKE_CXX_FLAGS=$cxxflags -ffile-prefix-map=$dir/=" \
      "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "${extra[@]}"
    # What the packages hold, not the scenario programs and plugins (cpack would build
    # everything first, were installing not kept from depending on "all").
    quiet cmake --build "$dir/$kind" --target tamberline_packaged
  done
  (cd "$dir/shared" && quiet cpack -G DEB)
}

build=$work/a
step "build the static and the shared libraries, the programs and their packages"
build_packages "$build"
debs=("$build"/shared/packages/*.deb)
printf '   %s\n' "${debs[@]##*/}"
echo "   ($((SECONDS - started)) s)"
# Every package this machine's dependencies allow (install-deps.sh installs them
# all): one gone missing must not pass unnoticed.
for package in libtamberline0.2 libtamberline-dev libtamberline-host0.2 libtamberline-host-dev \
  libtamberline-nats0.2 libtamberline-nats-dev libtamberline-record0.2 \
  libtamberline-record-dev tamberline-tools; do
  [ -e "$build/shared/packages/${package}_"*.deb ] || { echo "no package $package"; exit 1; }
done

root=$build/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
libdir=$(dirname "$(find "$root" -name tamberline-core.pc)")/..
mapfile -t libraries < <(find "$root" -name 'libtamberline*.so.*.*.*' | sort)

step "symbols: the libraries export what cmake/debian/*.symbols list"
# dpkg-gensymbols compares a package's libraries with its symbols file; -c4 fails on
# any symbol added or gone. The file it would write is kept for --update-symbols.
symbols_dir=$work/symbols
mkdir -p "$symbols_dir"
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  mapfile -t own < <(dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '\.so\.[0-9.]+$' |
    grep -vE '\.so\.[0-9]+\.[0-9]+$' | sed "s|^\./|$root/|" || true)
  [ ${#own[@]} -gt 0 ] || continue
  committed=$source/cmake/debian/$package.symbols
  args=(-p"$package" -v"$(dpkg-deb -f "$deb" Version)" -P"$root" -O"$symbols_dir/$package.symbols")
  for library in "${own[@]}"; do args+=(-e"$library"); done
  if $update_symbols; then
    (cd "$work" && dpkg-gensymbols "${args[@]}" -c0 >/dev/null 2>&1) || true
    # Lines the generator marks for review carry no comments in the committed file;
    # each library names the -dev package a build against it depends on.
    dev=$(sed -E 's/[0-9.]+$//' <<<"$package")-dev
    grep -v '^#' "$symbols_dir/$package.symbols" |
      sed -E "/^[^ ]/a * Build-Depends-Package: $dev" >"$committed"
    echo "   wrote ${committed#"$source"/}"
    continue
  fi
  [ -e "$committed" ] || { echo "no symbols file ${committed#"$source"/}"; exit 1; }
  if ! (cd "$work" && dpkg-gensymbols "${args[@]}" -I"$committed" -c4 >"$work/symbols.log" 2>&1); then
    cat "$work/symbols.log"
    echo "$package exports other symbols than ${committed#"$source"/} lists (+ added, - gone)."
    echo "A change of the API updates the file: scripts/check-packages.sh --update-symbols"
    exit 1
  fi
  echo "   $package: $(grep -c '^ ' "$committed") symbols as listed"
done
if $update_symbols; then
  exit 0
fi

step "lintian --pedantic"
lintian=$work/lintian.txt
if ! lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" >"$lintian" 2>&1 ||
   grep -qE '^[EW]: ' "$lintian"; then
  cat "$lintian"; echo "lintian reports errors or warnings"; exit 1
fi
echo "   no error, no warning; information:"
{ grep '^I: ' "$lintian" || true; } | sed 's/^/   /'

step "exported symbols"
cmake/check_exports.sh "${libraries[@]}"

for link in shared static; do
  consumers=$build/consumers-$link
  static=OFF
  [ "$link" = static ] && static=ON
  step "$link: examples/game from the packages"
  quiet cmake -S examples/game -B "$consumers/game" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release -Dtamberline_USE_STATIC_LIBS=$static
  quiet cmake --build "$consumers/game"
  bash cmake/check_transcript.sh Normal "$consumers/game/trade_scout_game" \
    "$source/examples/game/expected_output.txt" "$consumers/game-run"
  if [ "$link" = shared ]; then
    step "$link: the game's plugin exports its entry and resolves against the libraries"
    cmake/check_exports.sh "${libraries[@]}" --plugins "$consumers/game/modules/almanac.so"
  fi

  step "$link: pkg-config, nats-only, terrain-only and recording consumers from the packages"
  # The .pc files name /usr: pkg-config finds them in the scratch root as in a sysroot.
  pkgconfig=(env PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root")
  quiet "${pkgconfig[@]}" cmake -S examples/packaged -B "$consumers/packaged" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release -DTAMBERLINE_CONSUMER_STATIC=$static
  quiet cmake --build "$consumers/packaged"
  # pkg-config gives no run path: the loader is pointed at the unpacked libraries as
  # it would find /usr/lib on an installed system.
  env LD_LIBRARY_PATH="$(realpath "$libdir")" "$consumers/packaged/version_probe"
  quiet "$consumers/packaged/terrain_console"
  grep -q '^taken: \[GlobalMapModule\]' "$work/step.log" || { cat "$work/step.log"; exit 1; }
  echo "   terrain_console: the map's console lines reached the program's callback"
  if [ -x "$consumers/packaged/nats_only" ]; then
    # Linked --as-needed against the bridge alone, with a run path to the bridge's
    # directory only through CMake: the bus's library is found through the bridge's
    # own RUNPATH ($ORIGIN), as in any prefix outside the loader's paths.
    (cd "$consumers/packaged" && ./nats_only)
  fi
  "$consumers/packaged/record_roundtrip" "$consumers/packaged/roundtrip.db"
  env LD_LIBRARY_PATH="$(realpath "$libdir")" "$consumers/packaged/record_roundtrip_pkgconfig" \
    "$consumers/packaged/pkgconfig.db"
  for target in json_diagnostics json_diagnostics_pkgconfig; do
    if cmake --build "$consumers/packaged" --target $target >"$work/step.log" 2>&1; then
      echo "$target linked against libraries of another JSON ABI"; exit 1
    fi
    grep -q "undefined reference to .tamberline_built_with_json_abi_diag" "$work/step.log" ||
      { cat "$work/step.log"; echo "$target failed, but not for its JSON ABI"; exit 1; }
    echo "   $target: $(grep -o "undefined reference to .tamberline_built_with_json_abi_diag[a-z0-9_]*." \
      "$work/step.log" | head -1)"
  done
done

step "the programs from the unpacked root"
# Run as installed: nothing points the loader at the libraries (the programs find
# them through their RUNPATH), and only the packages' files are used.
for program in tamberline_host tamberline_recorder world_client tamberline_client; do
  quiet "$root/usr/bin/$program" --help
  grep -q '^Usage:' "$work/step.log" || { cat "$work/step.log"; exit 1; }
done
printf '{"modules": [{"name": "almanac", "plugin": "%s"}]}\n' \
  "$build/consumers-shared/game/modules/almanac.so" >"$build/manifest.json"
"$root/usr/bin/tamberline_host" "$build/manifest.json" --check

step "the installed host serves the installed map and market from the example manifest"
# The manifest names the plugins without a folder: the host finds them in its
# prefix's modules folder, the only place of the unpacked root that holds them.
example=$root/usr/share/doc/tamberline-tools/examples/world.json
find "$root/usr/lib" -path '*/tamberline/modules/*.so' -printf '   %P\n'
nats-server -a 127.0.0.1 -p -1 -l "$build/nats.log" & nats=$!
port=""
for _ in $(seq 100); do
  port=$(sed -nE 's/.*Listening for client connections on 127\.0\.0\.1:([0-9]+).*/\1/p' \
    "$build/nats.log" 2>/dev/null | head -1 || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$build/nats.log"; echo "nats-server did not start"; exit 1; }
url=nats://127.0.0.1:$port
"$root/usr/bin/tamberline_host" "$example" --nats "$url" --prefix packaged \
  >"$build/host.out" 2>"$build/host.err" & host=$!
"$root/usr/bin/world_client" --nats "$url" --prefix packaged --timeout 20 >"$build/world.txt" ||
  { cat "$build/host.err"; exit 1; }
"$root/usr/bin/tamberline_client" request economy:request '{"type": "get_prices"}' \
  --nats "$url" --prefix packaged >"$build/prices.txt"
kill -TERM "$host"; wait "$host" || { cat "$build/host.err"; echo "the host failed"; exit 1; }
kill "$nats"; wait "$nats" || true
[ "$(wc -l <"$build/world.txt")" -eq 3 ] || { cat "$build/world.txt"; exit 1; }
grep -q '"source":"economy"' "$build/prices.txt" || { cat "$build/prices.txt"; exit 1; }
grep -q '^tamberline_host stopped {' "$build/host.out" || { cat "$build/host.out"; exit 1; }
echo "   world_client got $(wc -l <"$build/world.txt") replies, tamberline_client the prices"
echo "   ($((SECONDS - started)) s so far)"

step "reproducible: the same commit built again in another folder"
again=$work/b
build_packages "$again"
differ=()
for deb in "${debs[@]}"; do
  cmp -s "$deb" "$again/shared/packages/${deb##*/}" || differ+=("${deb##*/}")
done
if [ ${#differ[@]} -gt 0 ]; then
  for name in "${differ[@]}"; do
    echo "$name differs between the two builds:"
    rm -rf "$work/x" "$work/y"
    dpkg-deb -R "$build/shared/packages/$name" "$work/x"
    dpkg-deb -R "$again/shared/packages/$name" "$work/y"
    diff -r "$work/x" "$work/y" | sed 's/^/   /' | head -20 || true
  done
  exit 1
fi
echo "   ${#debs[@]} packages, byte for byte the same"
echo "packages: lintian clean, symbols as listed, exports clean, every consumer and program" \
  "built and ran, reproducible ($((SECONDS - started)) s)"
