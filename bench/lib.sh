# What every bench script in bash shares; sourced, never run. After `bench_begin`:
#
#   $bench_work                       a scratch directory, removed on exit (kept with BENCH_KEEP=1)
#   free_port                         prints a free loopback port
#   start_service NAME [VAR=VALUE...] -- COMMAND...
#                                     starts COMMAND with VEXA_ADAPTER_ADDR on a free loopback port
#                                     (and the variables), its output in $bench_work/NAME.out and
#                                     NAME.err, and waits for its start line; a port taken between
#                                     the pick and the bind is picked again. Sets
#                                     service_port[NAME] and service_pid[NAME].
#   start_redis NAME [ARGUMENT...]    redis-server on a free loopback port, nothing persisted,
#                                     waited for until it answers PING; the same two entries.
#   wait_for_start_line FILE PID [SECONDS]
#                                     until FILE holds the service's start line; fails when PID
#                                     ends first or the time is up (default 20 s)
#   stop_service NAME                 stops it by its pid
#   alternate ROUNDS FUNCTION...      calls each FUNCTION in turn with the round's number, round
#                                     after round, so that a slow moment of the machine falls on
#                                     every contender alike
#   load_average                      the 1, 5 and 15 minute load averages
#   jdk_sources_zip                   prints the JDK's src.zip of Debian's openjdk-17-source, or
#                                     says it is missing and fails
#
# Everything started through these is stopped by its pid on exit.

declare -A service_port=()
declare -A service_pid=()
bench_pids=()
bench_work=""

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $bench_work ]]; then
    if [[ -n ${BENCH_KEEP:-} ]]; then echo "kept $bench_work" >&2; else rm -rf "$bench_work"; fi
  fi
}

# bench_begin: the scratch directory and the clean-up on exit. A script with clean-up of its own
# calls bench_cleanup from its trap.
bench_begin() {
  bench_work="$(mktemp -d "${TMPDIR:-/tmp}/vexa-bench-XXXXXX")"
  trap bench_cleanup EXIT
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

jdk_sources_zip() {
  local zip
  zip="$(dpkg -L openjdk-17-source 2>/dev/null | grep -m1 '/src\.zip$' || true)"
  [[ -n "$zip" && -f "$zip" ]] || { echo "no src.zip from openjdk-17-source" >&2; return 1; }
  echo "$zip"
}

wait_for_start_line() {
  local file="$1" pid="$2" seconds="${3:-20}" tries
  for ((tries = 0; tries < seconds * 20; ++tries)); do
    if grep -q "^vexa_adapter listening on " "$file" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_service() {
  local name="$1" attempt port pid
  shift
  local variables=()
  while [[ $# -gt 0 && $1 != -- ]]; do variables+=("$1"); shift; done
  [[ ${1:-} == -- ]] && shift
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    env VEXA_ADAPTER_ADDR="127.0.0.1:$port" "${variables[@]}" "$@" \
      >"$bench_work/$name.out" 2>"$bench_work/$name.err" &
    pid=$!
    bench_pids+=("$pid")
    if wait_for_start_line "$bench_work/$name.out" "$pid"; then
      service_port[$name]=$port
      service_pid[$name]=$pid
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q "Address already in use" "$bench_work/$name.err" || break
  done
  echo "the service ($name) did not start:" >&2
  cat "$bench_work/$name.err" >&2
  return 1
}

start_redis() {
  local name="$1" port pid tries
  shift
  port="$(free_port)"
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
    --dir "$bench_work" "$@" >"$bench_work/$name.log" 2>&1 &
  pid=$!
  bench_pids+=("$pid")
  for ((tries = 0; tries < 200; ++tries)); do
    if [[ "$(printf 'PING\r\n' | nc -q1 127.0.0.1 "$port" 2>/dev/null | tr -d '\r')" == "+PONG" ]]
    then
      service_port[$name]=$port
      service_pid[$name]=$pid
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "redis-server ($name) did not start:" >&2
  cat "$bench_work/$name.log" >&2
  return 1
}

stop_service() {
  local pid="${service_pid[$1]:-}"
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "service_pid[$1]" "service_port[$1]"
}

alternate() {
  local rounds="$1" round contender
  shift
  for ((round = 0; round < rounds; ++round)); do
    for contender in "$@"; do "$contender" "$round"; done
  done
}
