#!/usr/bin/env bash
# When the log directory cannot be created the router cannot be built: the program
# reports the failure on standard error and exits with status 1.
set -u
program=$1 workdir=$2
rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
touch logs  # a file where the log directory should go
timeout 20 "$program" >stdout.txt 2>stderr.txt
rc=$?
failed=0
[ "$rc" -eq 1 ] || { echo "exit status $rc, expected 1"; failed=1; }
[ "$(wc -l <stderr.txt)" -eq 1 ] && grep -q '^❌ Test failed: .' stderr.txt ||
  { echo "unexpected standard error:"; cat stderr.txt; failed=1; }
[ "$(cat stdout.txt)" = "🧪 Testing IntraIO routing system..." ] ||
  { echo "unexpected standard output:"; cat stdout.txt; failed=1; }
exit $failed
