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
work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ports=()
service_pids=()
for binary in "$@"; do
  port="$(free_port)"
  if [[ "$loops" == 1 ]]; then
    VEXA_ADAPTER_ADDR="127.0.0.1:$port" VEXA_ADAPTER_LOOPS=1 "$binary" >"$work/$port.out" 2>&1 &
  else
    VEXA_ADAPTER_ADDR="127.0.0.1:$port" "$binary" >"$work/$port.out" 2>&1 &
  fi
  pids+=($!)
  service_pids+=($!)
  ports+=("$port")
done
redis_port="$(free_port)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
for port in "${ports[@]}"; do
  for ((tries = 0; ; ++tries)); do
    if grep -q "listening on" "$work/$port.out" 2>/dev/null; then break; fi
    if ((tries >= 100)); then
      echo "a service did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
done
sleep 0.3

health_request='{"version":"v0","request_id":"10-1000000","trace_id":"t","source":"bench","target":"repo","action":"system.health","payload":null}'
health_bytes="$(printf '%s\n' "$health_request" | nc -q1 127.0.0.1 "${ports[0]}" | head -n 1 | wc -c)"
health_bytes=$((health_bytes - 1))
value="$(head -c "$health_bytes" /dev/zero | tr '\0' 'v')"
printf 'SET health %s\r\n' "$value" | nc -q1 127.0.0.1 "$redis_port" >/dev/null

threads=$((connections < 6 ? connections : 6))
common=(--kv --connections "$connections" --inflight "$inflight" --threads "$threads"
        --requests 100000000 --duration "$seconds" --timeout $((seconds + 60)))
keep='^(label|rps|p50_us|p99_us|server_cpu_us_per_request|wrong|missing)='
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); health answer $health_bytes bytes"
for ((round = 0; round < rounds; ++round)); do
  for i in "${!ports[@]}"; do
    label="$(basename "$(dirname "${@:$((i + 1)):1}")")"
    "$load" "${common[@]}" --label "$label" --port "${ports[$i]}" --pid "${service_pids[$i]}" \
      --mix health | tr ' ' '\n' | grep -E "$keep" | tr '\n' ' '
    echo
  done
  "$load" "${common[@]}" --label redis_get --port "$redis_port" --pid "$redis_pid" \
    --raw "GET health" --answer-lines 2 --expect "\$$health_bytes" |
    tr ' ' '\n' | grep -E "$keep" | tr '\n' ' '
  echo
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
