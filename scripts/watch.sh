#!/usr/bin/env bash
# Watch a game run in the browser: starts nats-server with a WebSocket port, the host
# with the sample game and a server for the live page, all on loopback and free
# ports, and prints the address to open. Ctrl-C stops all three.
#   scripts/watch.sh [MANIFEST]   (default: examples/game.json)
set -euo pipefail
cd "$(dirname "$0")/.."
manifest=${1:-examples/game.json}
if [ ! -f "$manifest" ]; then
  echo "watch.sh: no manifest $manifest" >&2
  exit 2
fi
command -v nats-server >/dev/null || scripts/install-deps.sh
[ -x build/bin/tamberline_host ] || scripts/build.sh
[ -d web/node_modules ] || (cd web && npm ci --no-audit --no-fund)
(cd web && npm run --silent build >/dev/null)

scratch=$(mktemp -d)
pids=()
stop() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop EXIT INT TERM

# Waits up to ten seconds for a line matching $1 in the file $2.
wait_for_line() {
  for _ in $(seq 100); do
    grep -q "$1" "$2" && return
    sleep 0.1
  done
}

# Port -1: nats-server takes free ports and says which in its log.
cat > "$scratch/nats.conf" <<CONF
host: 127.0.0.1
port: -1
websocket { host: 127.0.0.1, port: -1, no_tls: true }
CONF
nats-server -c "$scratch/nats.conf" >"$scratch/nats.log" 2>&1 &
pids+=($!)
wait_for_line 'Server is ready' "$scratch/nats.log"
ws_port=$(sed -n 's|.*websocket clients on ws://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$scratch/nats.log")
client_port=$(sed -n 's|.*client connections on 127\.0\.0\.1:\([0-9]*\).*|\1|p' "$scratch/nats.log")
if [ -z "$ws_port" ] || [ -z "$client_port" ]; then
  echo "watch.sh: nats-server did not start:" >&2
  cat "$scratch/nats.log" >&2
  exit 1
fi

build/bin/tamberline_host "$manifest" --nats "nats://127.0.0.1:$client_port" &
pids+=($!)
node web/serve.mjs --nats-ws "ws://127.0.0.1:$ws_port" --manifest "$manifest" >"$scratch/serve.log" &
pids+=($!)
wait_for_line '^serving ' "$scratch/serve.log"
url=$(sed -n 's/^serving //p' "$scratch/serve.log")
[ -n "$url" ] || { echo "watch.sh: the page's server did not start" >&2; exit 1; }
echo "Open $url in a browser (NATS on 127.0.0.1:$client_port, WebSocket on $ws_port; Ctrl-C stops)"
wait -n "${pids[@]}"
