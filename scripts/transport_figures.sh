#!/usr/bin/env bash
# Prints the runtime's figures through the release binary on a free loopback port: RSS idle and
# with 10,000 idle connections, and system.health round trips on 1 and 50 connections.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
source bench/lib.sh
bench_begin
probe="$bench_work/transport_probe"
g++ -O2 -std=c++20 -pthread scripts/transport_probe.cpp -o "$probe"
start_service service -- build/release/vexa_adapter
port="${service_port[service]}"
ulimit -n "$(ulimit -Hn)"
"$probe" idle "$port" "${service_pid[service]}" 10000
"$probe" load "$port" 1 20000
"$probe" load "$port" 50 4000
