#!/usr/bin/env bash
# Runs a program in a fresh working directory and compares its own standard output
# (the logging library's time-stamped lines removed) with an expected transcript.
# usage: check_transcript.sh <program> <expected-stdout> <workdir> [status] [expected-stderr]
set -u
program=$1 expected=$2 workdir=$3 status=${4:-0} expected_err=${5:-}

rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 2
"$program" >stdout.txt 2>stderr.txt
rc=$?

grep -Ev '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] ' stdout.txt >own.txt
failed=0
if ! diff -u "$expected" own.txt; then
  echo "standard output differs from $expected"
  failed=1
fi
if [ -n "$expected_err" ] && ! diff -u "$expected_err" stderr.txt; then
  echo "standard error differs from $expected_err"
  failed=1
fi
if [ "$rc" -ne "$status" ]; then
  echo "exit status $rc, expected $status"
  failed=1
fi
exit $failed
