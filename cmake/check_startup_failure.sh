#!/usr/bin/env bash
# When the log directory cannot be created the bus cannot be built: a bus program
# prints only its title, reports the failure on standard error and exits with 1.
# usage: check_startup_failure.sh <program> <workdir> <title line>
set -u
program=$1 workdir=$2 title=$3
rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
touch logs  # a file where the log directory should go
timeout 20 "$program" >stdout.txt 2>stderr.txt
rc=$?
failed=0
[ "$rc" -eq 1 ] || { echo "exit status $rc, expected 1"; failed=1; }
[ "$(wc -l <stderr.txt)" -eq 1 ] && grep -q '^❌ Test failed: .' stderr.txt ||
  { echo "unexpected standard error:"; cat stderr.txt; failed=1; }
[ "$(grep -Ev '^\[[0-9]{4}-' stdout.txt)" = "$title" ] ||
  { echo "unexpected standard output:"; cat stdout.txt; failed=1; }
exit $failed
