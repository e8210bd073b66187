#!/usr/bin/env bash
# Runs the four scenario programs under valgrind's memcheck and fails on any
# memory error or on bytes definitely or indirectly lost.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh valgrind
scripts/build.sh >/dev/null
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build" && cp build/client-ui.so "$work/build/"

status=0
for program in routing_scenario terrain_scenario market_scenario reload_scenario; do
  log="$work/$program.memcheck"
  if (cd "$work" && valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
        --log-file="$log" "$root/build/bin/$program" >/dev/null 2>&1); then
    echo "✅ $program: 0 errors, nothing definitely or indirectly lost"
  else
    echo "❌ $program failed under memcheck:"
    cat "$log"
    status=1
  fi
done
exit $status
