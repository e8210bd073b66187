#!/usr/bin/env bash
# Builds and tests the sanitizer configurations: 'asan' (AddressSanitizer with
# UndefinedBehaviorSanitizer, whole suite) and 'tsan' (ThreadSanitizer, threaded
# bus tests). With no argument runs both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
for preset in "${@:-asan tsan}"; do
  for p in $preset; do
    cmake --workflow --preset "$p"
  done
done
