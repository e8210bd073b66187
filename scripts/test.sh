#!/usr/bin/env bash
# Builds the project and runs the whole test suite; the last line is CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
