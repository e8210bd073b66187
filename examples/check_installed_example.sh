#!/usr/bin/env bash
# Installs a tamberline build into a scratch prefix, checks its pkg-config files,
# configures and builds examples/game against that prefix alone, then runs the game
# and compares its output with the expected transcript.
# usage: check_installed_example.sh <build dir> <game source> <work dir> <c++ compiler>
#                                   <build type> <check_transcript.sh> [cmake argument...]
# The cmake arguments (the build's own compiler and linker flags) are given to the
# game's configure step too, so that a build made with sanitizer flags links its game.
set -euo pipefail
build=$1 game=$2 work=$3 compiler=$4 config=${5:-Release} check=$6
shift 6
flags=("$@")
[ -n "$config" ] || config=Release
prefix=$work/prefix

rm -rf "$work" && mkdir -p "$work"
step() { echo "== $*"; }
quiet() {  # runs a command, shows its output only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; return 1; }
}

step "install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"

step "pkg-config files"
pcdir=$(dirname "$(find "$prefix" -name tamberline-core.pc)")
for pc in "$pcdir"/tamberline-*.pc; do
  module=$(basename "$pc" .pc)
  quiet env PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs "$module"
  includes=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=includedir "$module")
  [ "$(realpath "$includes")" = "$(realpath "$prefix/include")" ] ||
    { echo "$module.pc points at $includes"; exit 1; }
done

step "configure and build the game against the prefix"
quiet cmake -S "$game" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$config" ${flags[@]+"${flags[@]}"}
found=$(sed -n 's/^tamberline_DIR:PATH=//p' "$work/build/CMakeCache.txt")
case "$found" in
  "$prefix"/*) ;;
  *) echo "the game found tamberline outside the prefix: $found"; exit 1 ;;
esac
quiet cmake --build "$work/build" --parallel 2

step "run the game"
bash "$check" Normal "$work/build/trade_scout_game" "$game/expected_output.txt" "$work/run"
# The game keeps the bus off the console but its log files on disk.
[ -s "$work/run/logs/intra_io.log" ] && [ -s "$work/run/logs/intra_io_manager.log" ] ||
  { echo "the game's log files are missing"; exit 1; }

# A small consumer that only looks for the package.
probe=$work/probe
mkdir -p "$probe"
cat >"$probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(tamberline 0.2 REQUIRED COMPONENTS core ${PROBE_REQUIRED} OPTIONAL_COMPONENTS ${PROBE_OPTIONAL})
if(TARGET tamberline::nats OR tamberline_nats_FOUND)
  message(FATAL_ERROR "nats reported found without its client")
endif()
CMAKE

# Another release of nlohmann_json than the libraries were built against is refused,
# naming both (a stand-in package of release 3.11.99 is found first).
step "another nlohmann_json release is refused"
fake=$work/fake-json
mkdir -p "$fake"
echo 'add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)' >"$fake/nlohmann_jsonConfig.cmake"
printf '%s\n' 'set(PACKAGE_VERSION 3.11.99)' 'set(PACKAGE_VERSION_COMPATIBLE TRUE)' \
  >"$fake/nlohmann_jsonConfigVersion.cmake"
if cmake -S "$probe" -B "$probe/json" -DCMAKE_PREFIX_PATH="$prefix" -Dnlohmann_json_DIR="$fake" \
     -DCMAKE_CXX_COMPILER="$compiler" >"$work/step.log" 2>&1; then
  echo "another nlohmann_json release was accepted"; exit 1
fi
tr -s ' \n' ' ' <"$work/step.log" |
  grep -q "was built against nlohmann_json [0-9.]*, but nlohmann_json 3.11.99 was found" ||
  { cat "$work/step.log"; echo "no clear message for another nlohmann_json release"; exit 1; }

# An optional component whose dependency is missing is reported not found, with the
# reason, at configure time: the NATS client is hidden by pointing at a directory
# that does not hold it.
if [ -n "$(find "$prefix" -name tamberline-nats-targets.cmake)" ]; then
  step "optional component with its dependency missing"
  hide=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$compiler"
        -DTAMBERLINE_NATS_INCLUDE_DIR="$probe/none" -DTAMBERLINE_NATS_LIBRARY="$probe/none/libnats.so")
  quiet cmake -S "$probe" -B "$probe/optional" -DPROBE_OPTIONAL=nats "${hide[@]}"
  grep -q "optional component 'nats' not found: it needs the NATS C client" "$work/step.log" ||
    { cat "$work/step.log"; echo "no reason given for the optional component"; exit 1; }
  if cmake -S "$probe" -B "$probe/required" -DPROBE_REQUIRED=nats "${hide[@]}" >"$work/step.log" 2>&1; then
    echo "a required nats component without its client configured"; exit 1
  fi
  grep -q "component 'nats' needs the NATS C client" "$work/step.log" ||
    { cat "$work/step.log"; echo "no reason given for the required component"; exit 1; }
fi
