#!/usr/bin/env bash
# Runs service binaries and redis-server GET of a value as long as the health answer in turn,
# round after round, with the same vexa_load, and prints one key=value line per run: for
# comparing two builds of the service with each other and with their peer in one run.
#
#   bench/alternate.sh SECONDS ROUNDS CONNECTIONS:INFLIGHT LOOPS BINARY...
#
# LOOPS is 1 (VEXA_ADAPTER_LOOPS=1) or "all" (the default loops). Each BINARY gets its own free
# loopback port; runs are labelled with the name of the directory the binary is in. Needs the
# release vexa_load (cmake --build --preset release --target vexa_load). Everything it starts is
# stopped by its pid.
set -euo pipefail

if (($# < 5)); then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
seconds="$1" rounds="$2" shape="$3" loops="$4"
shift 4
connections="${shape%:*}" inflight="${shape#*:}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
load="$repo/build/release/vexa_load"
source "$repo/bench/lib.sh"
bench_begin

ports=()
service_pids=()
for i in $(seq $#); do
  binary="${!i}"
  if [[ "$loops" == 1 ]]; then
    start_service "service$i" VEXA_ADAPTER_LOOPS=1 -- "$binary"
  else
    start_service "service$i" -- "$binary"
  fi
  ports+=("${service_port[service$i]}")
  service_pids+=("${service_pid[service$i]}")
done
start_redis redis
redis_port="${service_port[redis]}" redis_pid="${service_pid[redis]}"

health_request='{"version":"v0","request_id":"10-1000000","trace_id":"t","source":"bench","target":"repo","action":"system.health","payload":null}'
health_bytes="$(printf '%s\n' "$health_request" | nc -q1 127.0.0.1 "${ports[0]}" | head -n 1 | wc -c)"
health_bytes=$((health_bytes - 1))
value="$(head -c "$health_bytes" /dev/zero | tr '\0' 'v')"
printf 'SET health %s\r\n' "$value" | nc -q1 127.0.0.1 "$redis_port" >/dev/null

threads=$((connections < 6 ? connections : 6))
common=(--kv --connections "$connections" --inflight "$inflight" --threads "$threads"
        --requests 100000000 --duration "$seconds" --timeout $((seconds + 60)))
keep='^(label|rps|p50_us|p99_us|server_cpu_us_per_request|wrong|missing)='
binaries=("$@")
echo "load average $(load_average); health answer $health_bytes bytes"
services_round() {
  local i
  for i in "${!ports[@]}"; do
    "$load" "${common[@]}" --label "$(basename "$(dirname "${binaries[$i]}")")" \
      --port "${ports[$i]}" --pid "${service_pids[$i]}" --mix health |
      tr ' ' '\n' | grep -E "$keep" | tr '\n' ' '
    echo
  done
}
redis_round() {
  "$load" "${common[@]}" --label redis_get --port "$redis_port" --pid "$redis_pid" \
    --raw "GET health" --answer-lines 2 --expect "\$$health_bytes" |
    tr ' ' '\n' | grep -E "$keep" | tr '\n' ' '
  echo
}
alternate "$rounds" services_round redis_round
echo "load average $(load_average)"
