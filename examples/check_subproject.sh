#!/usr/bin/env bash
# Configures examples/subproject, a game that adds tamberline with add_subdirectory,
# and checks what tamberline does to its parent: no build type forced, no tests,
# benchmarks or programs by default (nor a need for GoogleTest or Google Benchmark),
# programs written under its own binary directory when asked for, areas added in
# any order, the parent's fmt and spdlog targets used as they are, and a misspelt
# area refused.
# usage: check_subproject.sh <tamberline source> <work dir>
set -uo pipefail
source=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
failed=0
fail() { echo "$*"; failed=1; }
configure() {  # build dir, extra arguments...
  local dir=$1
  shift
  cmake -S "$source/examples/subproject" -B "$work/$dir" -DTAMBERLINE_SOURCE_DIR="$source" \
    "$@" >"$work/$dir.log" 2>&1
}

# Defaults, without the test and benchmark libraries.
if configure defaults -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON; then
  grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$work/defaults/CMakeCache.txt" ||
    fail "the parent's build type was set: $(grep '^CMAKE_BUILD_TYPE' "$work/defaults/CMakeCache.txt")"
  for option in TESTS BENCHMARKS PROGRAMS INSTALL; do
    grep -qx "TAMBERLINE_BUILD_$option:BOOL=OFF\|TAMBERLINE_$option:BOOL=OFF" \
      "$work/defaults/CMakeCache.txt" || fail "TAMBERLINE_..._$option is not OFF by default"
  done
  [ -z "$(find "$work/defaults" -name CTestTestfile.cmake)" ] || fail "tests were registered"
  # Libraries only: no program of tamberline's (the world programs and test peers included).
  programs=$(cmake --build "$work/defaults" --target help 2>/dev/null |
             grep -Eo '(world_server|world_client|nats_peer|[a-z_]+_scenario|world_map|market_chart)$' || true)
  [ -z "$programs" ] || fail "programs are built in a subproject: $programs"
else
  cat "$work/defaults.log"
  fail "configuring as a subproject without GoogleTest failed"
fi

# Programs asked for, areas listed backwards: every program, under tamberline's own tree.
probe=$work/probe.cmake
cat >"$probe" <<'PROBE'
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/outputs.txt CONTENT
"$<TARGET_FILE:routing_scenario>
$<TARGET_FILE:terrain_scenario>
$<TARGET_FILE:market_scenario>
$<TARGET_FILE:reload_scenario>
$<TARGET_FILE:client_ui_module>
$<TARGET_FILE:subproject_game>
")
PROBE
if configure programs -DTAMBERLINE_BUILD_PROGRAMS=ON -DTAMBERLINE_AREAS="reload;market;terrain;routing;core" \
     -DCMAKE_PROJECT_subproject_game_INCLUDE="$probe"; then
  expected="$work/programs/tamberline/bin/routing_scenario
$work/programs/tamberline/bin/terrain_scenario
$work/programs/tamberline/bin/market_scenario
$work/programs/tamberline/bin/reload_scenario
$work/programs/tamberline/client-ui.so
$work/programs/bin/subproject_game"
  diff -u <(echo "$expected") "$work/programs/outputs.txt" || fail "outputs are not where expected"
else
  cat "$work/programs.log"
  fail "configuring with the areas in reverse order failed"
fi

# A parent that made fmt::fmt and spdlog::spdlog itself: tamberline uses them and
# does not look for the packages (finding them is disabled here).
parent=$work/parent-targets.cmake
cat >"$parent" <<'PARENT'
add_library(fmt::fmt INTERFACE IMPORTED)
add_library(spdlog::spdlog INTERFACE IMPORTED)
PARENT
if ! configure parent -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON \
     -DCMAKE_PROJECT_subproject_game_INCLUDE="$parent"; then
  cat "$work/parent.log"
  fail "tamberline looked for fmt or spdlog although the parent has their targets"
fi

# A misspelt area stops the configure step and says which.
if configure typo -DTAMBERLINE_AREAS="core;terain"; then
  fail "an unknown area was accepted"
fi
grep -q "unknown area 'terain'" "$work/typo.log" || { cat "$work/typo.log"; fail "no clear message"; }
exit $failed
