#!/bin/bash
# check_silent_host.sh <silent_host program> <ui module> <scratch dir>
#
# Runs the host twice in empty directories, with its own empty temporary directory:
# silenced, it must exit 0 with nothing on standard output or standard error and
# leave both directories empty; with the defaults the same run must print and write
# its logs, or the silent run proves nothing.
set -u
program=$1
module=$2
scratch=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

run_in() {  # run_in <mode> -> leaves out, err, status in $scratch/<mode>
    local dir=$scratch/$1
    rm -rf "$dir"
    mkdir -p "$dir/work" "$dir/tmp"
    (cd "$dir/work" && TMPDIR=$dir/tmp "$program" "$module" "$1" >"$dir/out" 2>"$dir/err")
    echo $? >"$dir/status"
}

run_in quiet
dir=$scratch/quiet
[ "$(cat "$dir/status")" = 0 ] || fail "silenced run exited $(cat "$dir/status")"
[ -s "$dir/out" ] && fail "silenced run wrote to standard output: $(head -c 400 "$dir/out")"
[ -s "$dir/err" ] && fail "silenced run wrote to standard error: $(head -c 400 "$dir/err")"
left=$(find "$dir/work" "$dir/tmp" -mindepth 1)
[ -z "$left" ] || fail "silenced run left files behind: $left"

run_in default
dir=$scratch/default
[ "$(cat "$dir/status")" = 0 ] || fail "default run exited $(cat "$dir/status")"
grep -q "Economy Module initialized" "$dir/out" || fail "default run printed no module line"
grep -q "hot-reload completed" "$dir/out" || fail "default run printed no reload line"
[ -s "$dir/work/logs/intra_io.log" ] || fail "default run wrote no endpoint log"
echo "silent and default runs behave"
