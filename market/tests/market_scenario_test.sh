#!/usr/bin/env bash
# Runs market_scenario in a fresh working directory and checks its own lines (the
# logging library's time-stamped lines removed) and its exit status.
# usage: market_scenario_test.sh <program> <expected-stdout> <workdir> [Normal|Failure]
#   Normal:  the transcript must equal <expected-stdout>, exit status 0, stderr empty.
#   Failure: "logs" is a plain file, so the bus cannot open its log files; the run
#            must stop after the title with one "❌ Test failed: " line and status 1.
set -u
program=$1 expected=$2 workdir=$3 mode=${4:-Normal}

rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
[ "$mode" = Failure ] && : >logs
"$program" >stdout.txt 2>stderr.txt
rc=$?
grep -Ev '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] ' stdout.txt >own.txt

failed=0
fail() { echo "$*"; failed=1; }
if [ "$mode" = Failure ]; then
    [ "$rc" -eq 1 ] || fail "exit status $rc, expected 1"
    head -n 1 "$expected" | diff -u - own.txt || fail "only the title line may be printed"
    [ "$(wc -l <stderr.txt)" -eq 1 ] && grep -q '^❌ Test failed: .' stderr.txt ||
        fail "standard error is not one failure line: $(cat stderr.txt)"
else
    [ "$rc" -eq 0 ] || fail "exit status $rc, expected 0"
    diff -u "$expected" own.txt || fail "standard output differs from $expected"
    [ -s stderr.txt ] && fail "unexpected standard error: $(cat stderr.txt)"
fi
exit $failed
