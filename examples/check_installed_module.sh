#!/usr/bin/env bash
# Builds examples/module against an installed tamberline, serves it with the
# installed tamberline_host, rebuilds it with one reply member changed and waits
# (bounded) for the host to reload it; the stop line must count one reload and
# no failure.
# usage: check_installed_module.sh <build dir> <module source> <work dir> <c++ compiler>
#                                  <build type>
set -euo pipefail
build=$1 source=$2 work=$3 compiler=$4 config=${5:-Release}
[ -n "$config" ] || config=Release
prefix=$work/prefix

rm -rf "$work" && mkdir -p "$work"
quiet() {  # runs a command, shows its output only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; return 1; }
}
wait_for() {  # wait_for <file> <text>: up to 60 s for the text to appear in the file
  for _ in $(seq 1 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:"; cat "$1"; return 1
}

echo "== install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"
[ -x "$prefix/bin/tamberline_host" ] || { echo "tamberline_host is not installed"; exit 1; }

echo "== build the module against the prefix"
cp -r "$source" "$work/module"
cd "$work/module"
quiet cmake -S . -B build -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$config"
quiet cmake --build build --parallel 2
quiet "$prefix/bin/tamberline_host" game.json --check

echo "== serve it, rebuild it, see it reloaded"
"$prefix/bin/tamberline_host" game.json >"$work/host.out" 2>"$work/host.err" &
host=$!
trap 'kill $host 2>/dev/null || true' EXIT
wait_for "$work/host.err" "serving 1 module(s), watching their plugin files"
sed -i 's/{"edition", 1}/{"edition", 2}/' Scoreboard.cpp
quiet cmake --build build --parallel 2
wait_for "$work/host.err" "module 'scoreboard' reloaded"
kill -TERM $host
wait $host
trap - EXIT
grep -q '^tamberline_host stopped .*"reload_failures":0.*"reloads":1' "$work/host.out" ||
  { echo "unexpected stop line:"; cat "$work/host.out"; exit 1; }
[ "$(wc -l <"$work/host.out")" -eq 1 ] || { echo "more than one line on stdout"; exit 1; }
echo "ok"
