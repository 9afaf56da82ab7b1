#!/usr/bin/env bash
# Prints the runtime's figures through the release binary on a free loopback port: RSS idle and
# with 10,000 idle connections, and system.health round trips on 1 and 50 connections.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
probe="$(mktemp -d)/transport_probe"
g++ -O2 -std=c++20 -pthread scripts/transport_probe.cpp -o "$probe"
# A random high port; a taken one makes the service exit at once, and another is tried.
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 40000))
  VEXA_ADAPTER_ADDR="127.0.0.1:$port" build/release/vexa_adapter >/dev/null &
  service=$!
  started=0
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  ((started)) && break
done
trap 'kill "$service" 2>/dev/null || true' EXIT
ulimit -n "$(ulimit -Hn)"
"$probe" idle "$port" "$service" 10000
"$probe" load "$port" 1 20000
"$probe" load "$port" 50 4000
