#!/usr/bin/env bash
# Prints the runtime's figures through the release binary on a free loopback port: RSS idle and
# with 10,000 idle connections, and system.health round trips on 1 and 50 connections.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
probe="$(mktemp -d)/transport_probe"
g++ -O2 -std=c++20 -pthread scripts/transport_probe.cpp -o "$probe"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VEXA_ADAPTER_ADDR="127.0.0.1:$port" build/release/vexa_adapter >/dev/null &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
ulimit -n "$(ulimit -Hn)"
"$probe" idle "$port" "$service" 10000
"$probe" load "$port" 1 20000
"$probe" load "$port" 50 4000
