#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Runs apt-get directly as root, otherwise through sudo.
set -euo pipefail

# libgoogle-perftools-dev is the programs' allocator; libjemalloc-dev and
# libmimalloc-dev are the others TAMBERLINE_ALLOCATOR may choose.
packages=(cmake g++ make pkg-config libfmt-dev libspdlog-dev nlohmann-json3-dev
          libgtest-dev libbenchmark-dev libcli11-dev libcairo2-dev libfontconfig-dev
          libnats-dev nats-server libssl-dev openssl libsqlite3-dev sqlite3
          libgoogle-perftools-dev libconcurrentqueue-dev libreaderwriterqueue-dev
          libjemalloc-dev libmimalloc-dev "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" ||
  { "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; }
