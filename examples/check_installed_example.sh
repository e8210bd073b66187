#!/usr/bin/env bash
# Installs a tamberline build into a scratch prefix, checks its pkg-config files,
# configures and builds examples/game against that prefix alone, then runs the game
# and compares its output with the expected transcript.
# usage: check_installed_example.sh <build dir> <game source> <work dir> <c++ compiler>
#                                   <build type> <check_transcript.sh>
set -euo pipefail
build=$1 game=$2 work=$3 compiler=$4 config=${5:-Release} check=$6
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
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$config"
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
