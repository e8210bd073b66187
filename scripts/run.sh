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

# The world programs talk over NATS: a nats-server of their own on a free
# loopback port, stopped (with the world server) when this script ends.
if [ -x build/bin/world_server ] && [ -x build/bin/world_client ] && command -v nats-server >/dev/null; then
  echo "=== world_server + world_client ==="
  port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
  port=0
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! port_in_use "$candidate"; then port=$candidate; break; fi
  done
  [ "$port" -ne 0 ] || { echo "no free loopback port" >&2; exit 1; }
  run_dir=$(mktemp -d)
  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$run_dir"
  }
  trap cleanup EXIT
  nats-server -a 127.0.0.1 -p "$port" -l "$run_dir/nats-server.log" &
  pids+=($!)
  for _ in $(seq 1 100); do port_in_use "$port" && break; sleep 0.05; done
  url="nats://127.0.0.1:$port"
  build/bin/world_server --nats "$url" --prefix run &
  server_pid=$!
  pids=("$server_pid" "${pids[@]}")
  build/bin/world_client --nats "$url" --prefix run
  kill -TERM "$server_pid"
  wait "$server_pid"
  pids=("${pids[@]:1}")

  # The same modules as plugins, served by the engine host from its manifest.
  if [ -x build/bin/tamberline_host ]; then
    echo "=== tamberline_host examples/world.json + world_client ==="
    build/bin/tamberline_host examples/world.json --nats "$url" --prefix run-host &
    host_pid=$!
    pids=("$host_pid" "${pids[@]}")
    build/bin/world_client --nats "$url" --prefix run-host
    kill -TERM "$host_pid"
    wait "$host_pid"
    pids=("${pids[@]:1}")
  fi

  # The game of the three modules with a clock: 300 ticks back to back, then a
  # summary from a client over NATS.
  if [ -x build/bin/tamberline_host ] && [ -x build/bin/game_client ]; then
    echo "=== tamberline_host examples/game.json --mode fast --ticks 300 + game_client ==="
    build/bin/tamberline_host examples/game.json --nats "$url" --prefix run-game \
      --mode fast --ticks 300 >"$run_dir/game-host.out" &
    host_pid=$!
    pids=("$host_pid" "${pids[@]}")
    build/bin/game_client --nats "$url" --prefix run-game summary --tick 300
    kill -TERM "$host_pid"
    wait "$host_pid"
    pids=("${pids[@]:1}")
  fi
fi
