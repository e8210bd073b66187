#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer
# and coverage instrumentation of the libraries under test) into build-fuzz/ and runs
# each target for a bounded time, starting from the committed seeds in fuzz/corpus/
# with the tokens of fuzz/dict/<target>.dict.
# The committed corpus is never written: each run works on a temporary copy.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]     (default: 60, all five)
#
# Prints the executions run and the findings of each target; a finding's input is
# kept in build-fuzz/findings/. Exits 1 when any target reported a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_topic_pattern fuzz_globalmap fuzz_economy fuzz_factory fuzz_wire)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBERLINE_BUILD_FUZZERS=ON -DTAMBERLINE_SANITIZE=address \
  -DTAMBERLINE_BUILD_TESTS=OFF -DTAMBERLINE_BUILD_BENCHMARKS=OFF \
  -DTAMBERLINE_AREAS="core;terrain;market;fuzz" >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]}"

findings_dir="$root/build-fuzz/findings"
logs_dir="$root/build-fuzz/fuzz-logs"
mkdir -p "$findings_dir" "$logs_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0

failed=0
for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  run_dir="$work/$target/run"
  mkdir -p "$corpus" "$run_dir/logs"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Endpoints and the router log to logs/ in the working directory; discard it.
  ln -s /dev/null "$run_dir/logs/intra_io.log"
  ln -s /dev/null "$run_dir/logs/intra_io_manager.log"
  rm -f "$findings_dir/$target"-*
  log="$logs_dir/$target.log"
  dict=()
  if [ -f "fuzz/dict/$target.dict" ]; then
    dict=(-dict="$root/fuzz/dict/$target.dict")
  fi

  status=0
  started=$SECONDS
  (cd "$run_dir" && "$root/build-fuzz/bin/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$findings_dir/$target-" "$corpus") >"$log" 2>&1 || status=$?

  elapsed=$((SECONDS - started))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ -z "$executions" ]; then
    executions=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  fi
  artifacts=$(ls "$findings_dir/$target"-* 2>/dev/null || true)
  echo "== $target: ${executions:-0} executions in ${elapsed}s, corpus $(ls "$corpus" | wc -l) inputs"
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    failed=1
    echo "   FINDING (exit status $status), log: $log"
    grep -E 'FUZZ FINDING|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY:' \
      "$log" | head -5 | sed 's/^/   /'
    for artifact in $artifacts; do
      echo "   input kept: $artifact"
    done
  else
    echo "   no findings"
  fi
done
exit "$failed"
