#!/usr/bin/env bash
# Runs a scenario program in a fresh working directory and checks its own standard
# output (the logging library's time-stamped lines removed), its standard error and
# its exit status.
# usage: check_transcript.sh <Normal|StartupFailure> <program> <expected-stdout> <workdir>
#   Normal:         the own lines equal <expected-stdout>, standard error is empty and
#                   the exit status is 0.
#   StartupFailure: "logs" is a plain file, so the bus cannot open its log files: the
#                   program prints only its title (the first expected line), reports
#                   the failure in one "❌ Test failed: " line on standard error and
#                   exits with status 1.
set -u
mode=$1 program=$2 expected=$3 workdir=$4

rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
[ "$mode" = StartupFailure ] && : >logs
timeout 60 "$program" >stdout.txt 2>stderr.txt
rc=$?
grep -Ev '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] ' stdout.txt >own.txt

failed=0
fail() { echo "$*"; failed=1; }
case "$mode" in
  Normal)
    [ "$rc" -eq 0 ] || fail "exit status $rc, expected 0"
    diff -u "$expected" own.txt || fail "standard output differs from $expected"
    [ -s stderr.txt ] && fail "unexpected standard error: $(cat stderr.txt)"
    ;;
  StartupFailure)
    [ "$rc" -eq 1 ] || fail "exit status $rc, expected 1"
    head -n 1 "$expected" | diff -u - own.txt || fail "only the title line may be printed"
    [ "$(wc -l <stderr.txt)" -eq 1 ] && grep -q '^❌ Test failed: .' stderr.txt ||
      fail "standard error is not one failure line: $(cat stderr.txt)"
    ;;
  *)
    echo "unknown mode '$mode'"
    exit 2
    ;;
esac
exit $failed
