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
# The picture programs write into build/, never into the repository.
if [ -x build/bin/world_map ]; then
  echo "=== world_map ==="
  build/bin/world_map --seed 42 --from -1,-1 --size 2,2 --legend --out build/world_map.png
  echo "wrote build/world_map.png"
fi
if [ -x build/bin/market_chart ]; then
  echo "=== market_chart ==="
  build/bin/market_chart --ticks 200 --out build/market_chart.png --csv build/market_chart.csv
  echo "wrote build/market_chart.png and build/market_chart.csv"
fi
