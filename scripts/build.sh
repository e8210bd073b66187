#!/usr/bin/env bash
# Configures and builds the project into build/ (extra arguments go to the configure step).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build "$@"
cmake --build build --parallel "$(nproc)"
