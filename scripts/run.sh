#!/usr/bin/env bash
# Builds the project and runs every scenario program from the repository root,
# stopping at the first one that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
for program in routing_scenario terrain_scenario market_scenario reload_scenario; do
  if [ -x "build/bin/$program" ]; then
    echo "=== $program ==="
    "build/bin/$program"
  fi
done
