#!/usr/bin/env bash
# Builds the Debian packages of a static and of a shared build of the libraries and
# the programs, and checks them as a distribution would:
#   - lintian --pedantic reports no error and no warning (what it still reports as
#     information is explained in the README);
#   - the shared libraries export tamberline's API only (cmake/check_exports.sh);
#   - consumers built from the packages' files alone, unpacked into a scratch root,
#     build and run: examples/game through find_package, a pkg-config consumer of
#     libtamberline-dev, a program that links only tamberline::nats, and a recording
#     round trip of libtamberline-record-dev (through find_package and pkg-config);
#   - the unpacked programs of tamberline-tools run: --help of each, and
#     tamberline_host --check of a manifest naming the game's plugin.
# Installs lintian on first use (apt-get). Usage: scripts/check-packages.sh [work dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
work=$(realpath -m "${1:-build/packages-check}")
scripts/install-deps.sh lintian file binutils dpkg-dev
rm -rf "$work" && mkdir -p "$work"

# Debian's own build flags (hardening included), as a Debian package build uses them,
# less -g: the packages are stripped (CPACK_STRIP_FILES), and debug information
# costs half as much time again as compiling without it.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags=$(sed -E 's/(^| )-g( |$)/ /' <<<"$cxxflags")
ldflags=$(dpkg-buildflags --get LDFLAGS)
step() { echo "== $*"; }
quiet() {  # runs a command, shows its output only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; return 1; }
}

for kind in static shared; do
  build=$work/$kind
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  step "$kind: build the libraries, the programs and their packages"
  quiet cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DTAMBERLINE_BUILD_TESTS=OFF -DTAMBERLINE_BUILD_PROGRAMS=ON -DTAMBERLINE_BUILD_BENCHMARKS=OFF \
    -DTAMBERLINE_AREAS="core;terrain;market;plugin;reload;bridge;host;record" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_UNITY_BUILD=ON \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
  # What the packages hold, not the scenario programs and plugins (cpack would build
  # everything first, were installing not kept from depending on "all").
  quiet cmake --build "$build" --target tamberline_packaged
  (cd "$build" && quiet cpack -G DEB)
  debs=("$build"/packages/*.deb)
  printf '   %s\n' "${debs[@]##*/}"
  # Every package this machine's dependencies allow (install-deps.sh installs them
  # all): one gone missing must not pass unnoticed.
  expected=(libtamberline-dev libtamberline-nats-dev libtamberline-record-dev tamberline-tools)
  [ "$kind" = shared ] && expected+=(libtamberline0.1 libtamberline-nats0.1 libtamberline-record0.1)
  for package in "${expected[@]}"; do
    [ -e "$build/packages/${package}_"*.deb ] || { echo "no package $package"; exit 1; }
  done

  step "$kind: lintian --pedantic"
  if ! lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" >"$build/lintian.txt" 2>&1 ||
     grep -qE '^[EW]: ' "$build/lintian.txt"; then
    cat "$build/lintian.txt"; echo "lintian reports errors or warnings"; exit 1
  fi
  echo "   no error, no warning; information:"
  { grep '^I: ' "$build/lintian.txt" || true; } | sed 's/^/   /' 

  root=$build/root
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
  libdir=$(dirname "$(find "$root" -name tamberline-core.pc)")/..
  if [ "$kind" = shared ]; then
    step "$kind: exported symbols"
    mapfile -t libraries < <(find "$root" -name 'libtamberline*.so.*.*.*')
    cmake/check_exports.sh "${libraries[@]}"
  fi

  step "$kind: examples/game from the packages"
  quiet cmake -S examples/game -B "$build/game" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release
  quiet cmake --build "$build/game"
  bash cmake/check_transcript.sh Normal "$build/game/trade_scout_game" \
    "$source/examples/game/expected_output.txt" "$build/game-run"
  if [ "$kind" = shared ]; then
    step "$kind: the game's plugin exports its entry and resolves against the libraries"
    cmake/check_exports.sh "${libraries[@]}" --plugins "$build/game/modules/almanac.so"
  fi

  step "$kind: pkg-config, nats-only and recording consumers from the packages"
  quiet env PKG_CONFIG_PATH="$libdir/pkgconfig" \
    cmake -S examples/packaged -B "$build/consumers" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release
  quiet cmake --build "$build/consumers"
  # pkg-config gives no run path: the loader is pointed at the unpacked libraries as
  # it would find /usr/lib on an installed system.
  env LD_LIBRARY_PATH="$(realpath "$libdir")" "$build/consumers/version_probe"
  if [ -x "$build/consumers/nats_only" ]; then
    # Linked --as-needed against the bridge alone, with a run path to the bridge's
    # directory only through CMake: the bus's library is found through the bridge's
    # own RUNPATH ($ORIGIN), as in any prefix outside the loader's paths.
    (cd "$build/consumers" && ./nats_only)
  fi
  "$build/consumers/record_roundtrip" "$build/consumers/roundtrip.db"
  env LD_LIBRARY_PATH="$(realpath "$libdir")" "$build/consumers/record_roundtrip_pkgconfig" \
    "$build/consumers/pkgconfig.db"

  step "$kind: the programs from the unpacked root"
  # Run as installed: nothing points the loader at the libraries (in a shared build
  # the programs find them through their RUNPATH), and only the packages' files are used.
  for program in tamberline_host tamberline_recorder; do
    quiet "$root/usr/bin/$program" --help
    grep -q '^Usage:' "$work/step.log" || { cat "$work/step.log"; exit 1; }
  done
  printf '{"modules": [{"name": "almanac", "plugin": "%s"}]}\n' \
    "$build/game/modules/almanac.so" >"$build/manifest.json"
  "$root/usr/bin/tamberline_host" "$build/manifest.json" --check
done
echo "packages: lintian clean, exports clean, every consumer and program built and ran"
