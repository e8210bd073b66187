#!/usr/bin/env bash
# Runs terrain_scenario and compares its own lines (the logging library's
# timestamped lines removed) with the expected ones; the exit status must be 0.
# Usage: check_terrain_scenario.sh <program> <expected-file>
set -uo pipefail
program=$1
expected=$2

output=$("$program")
status=$?
if [ "$status" -ne 0 ]; then
  echo "terrain_scenario exited with status $status" >&2
  exit 1
fi
diff -u "$expected" <(printf '%s\n' "$output" | grep -v '^\[20')
