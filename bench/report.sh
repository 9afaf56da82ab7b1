#!/usr/bin/env bash
# Measures the release service side by side with redis-server, both driven by the same
# vexa_load, and prints one compact table with the ratios the service is judged on.
#
#   bench/report.sh [--quick]      (--quick: 1 s runs instead of 4 s, 3 peer runs instead of 7)
#
# In one run: builds the release preset (vexa_adapter and vexa_load), starts the service, a
# second service with one event loop, and redis-server (no persistence) on free loopback ports,
# then measures system.health against PING, and against GET of a value as long as the health
# answer, with 1, 50 and 500 connections and 1 and 16 in flight; the one-loop service against
# the same GET; RSS idle, with 10,000 idle
# connections and after they closed; system.health p99 while another connection runs repo.map
# of the JDK sources; one vexa_load against two at once with as many connections; and
# bench/index_vs_peers.sh (ripgrep, ctags, GNU patch). Then it draws docs/performance.svg with
# gnuplot: one bar per comparison, its ratio to the peer, the goal and the line at 1.0.
# Everything it starts is stopped by its pid and its scratch directory is removed.
#
# repo.map has no engine in every version of the service: the script asks it once, and when it
# answers ADAPTER_ROUTE_FAILED the repo.map load accepts that answer (and says so); once the
# engine answers, only "status":"ok" is accepted.
set -euo pipefail

seconds=4
peer_runs=7
if [[ "${1:-}" == "--quick" ]]; then
  seconds=1
  peer_runs=3
elif [[ -n "${1:-}" ]]; then
  echo "usage: bench/report.sh [--quick]" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/release"
idle_connections=10000

jdk_zip=/usr/lib/jvm/openjdk-17/lib/src.zip
if ! command -v redis-server >/dev/null || [[ ! -f "$jdk_zip" ]]; then
  "$repo/scripts/setup.sh" --bench
fi
# Each idle connection holds a descriptor in vexa_load and one in the server.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < idle_connections + 200)); then
  echo "the descriptor limit $(ulimit -n) is too low for $idle_connections connections" >&2
  exit 1
fi

echo "building the release preset" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target vexa_adapter vexa_load >/dev/null
load="$build/vexa_load"

# Other work on a shared machine moves every figure: the load average goes with the table.
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started_at="$(date -u '+%Y-%m-%d %H:%M UTC')"
source "$repo/bench/lib.sh"
bench_begin
work="$bench_work"

start_service service -- "$build/vexa_adapter"
# The same binary on one event loop, to set beside single-threaded redis.
start_service one_loop VEXA_ADAPTER_LOOPS=1 -- "$build/vexa_adapter"
start_redis redis --maxclients $((idle_connections + 100))
vexa_port="${service_port[service]}" vexa_pid="${service_pid[service]}"
one_loop_port="${service_port[one_loop]}" one_loop_pid="${service_pid[one_loop]}"
redis_port="${service_port[redis]}" redis_pid="${service_pid[redis]}"

# PING answers five bytes; the fair peer of system.health answers as many bytes as it does. The
# answer's length depends on the request id, so it is measured with an id as long as those
# vexa_load sends in a run of this size; the value is set once, before any run.
health_request='{"version":"v0","request_id":"10-1000000","trace_id":"t","source":"bench","target":"repo","action":"system.health","payload":null}'
health_bytes="$(printf '%s\n' "$health_request" | nc -q1 127.0.0.1 "$vexa_port" | head -n 1 | wc -c)"
health_bytes=$((health_bytes - 1))  # without its line feed
if ((health_bytes < 100)); then
  echo "the service's health answer could not be measured" >&2
  exit 1
fi
value="$(head -c "$health_bytes" /dev/zero | tr '\0' 'v')"
if [[ "$(printf 'SET health %s\r\n' "$value" | nc -q1 127.0.0.1 "$redis_port" | tr -d '\r')" != "+OK" ]]; then
  echo "redis-server did not take the value" >&2
  exit 1
fi
get=(--raw "GET health" --answer-lines 2 --expect "\$$health_bytes")

# Every run's key=value line, by name; failed runs are listed at the end.
declare -A runs
failed=()

# run_load NAME vexa_load-options...: may run in the background; collect NAME reads it back.
run_load() {
  local name="$1"
  shift
  local status=0
  "$load" --kv --label "$name" "$@" >"$work/$name.kv" 2>"$work/$name.err" || status=$?
  echo "$status" >"$work/$name.rc"
}
collect() {
  local name="$1" status
  runs[$name]="$(cat "$work/$name.kv")"
  status="$(cat "$work/$name.rc")"
  if ((status != 0)); then
    failed+=("$name (exit $status: $(head -c 300 "$work/$name.err" | tr '\n' ' '))")
  fi
}
measure() {
  run_load "$@"
  collect "$1"
}

# field NAME KEY: one value of a run's line (empty when absent).
field() {
  local pair
  for pair in ${runs[$1]:-}; do
    if [[ "$pair" == "$2="* ]]; then
      echo "${pair#*=}"
      return
    fi
  done
}

client_threads() { echo $(($1 < 6 ? $1 : 6)); }

timed=(--requests 100000000 --duration "$seconds" --timeout $((seconds + 60)))

echo "measuring throughput and latency (${seconds} s a run)" >&2
for connections in 1 50 500; do
  for inflight in 1 16; do
    shape=(--connections "$connections" --inflight "$inflight"
           --threads "$(client_threads "$connections")" "${timed[@]}")
    measure "vexa_${connections}_${inflight}" --port "$vexa_port" --pid "$vexa_pid" \
      --mix health "${shape[@]}"
    measure "redis_${connections}_${inflight}" --port "$redis_port" --pid "$redis_pid" \
      --raw PING --expect +PONG "${shape[@]}"
    measure "get_${connections}_${inflight}" --port "$redis_port" --pid "$redis_pid" \
      "${get[@]}" "${shape[@]}"
    if ((connections <= 50)); then
      measure "one_${connections}_${inflight}" --port "$one_loop_port" --pid "$one_loop_pid" \
        --mix health "${shape[@]}"
    fi
  done
done

echo "measuring $idle_connections idle connections" >&2
idle=(--connections "$idle_connections" --requests 1 --idle 2 --threads 4 --timeout 120)
measure vexa_idle --port "$vexa_port" --pid "$vexa_pid" --mix health "${idle[@]}"
measure redis_idle --port "$redis_port" --pid "$redis_pid" --raw PING --expect +PONG "${idle[@]}"

# With one request in flight per connection, throughput follows the number of connections, so
# the single instance gets as many connections as the two together: if the two get no more,
# the client was not what held the figure down.
echo "measuring one vexa_load against two at once" >&2
for server in vexa redis; do
  if [[ "$server" == vexa ]]; then
    target=(--port "$vexa_port" --pid "$vexa_pid" --mix health)
  else
    target=(--port "$redis_port" --pid "$redis_pid" --raw PING --expect +PONG)
  fi
  measure "${server}_single" "${target[@]}" --connections 100 --threads 12 "${timed[@]}"
  run_load "${server}_pair_a" "${target[@]}" --connections 50 --threads 6 "${timed[@]}" &
  first=$!
  run_load "${server}_pair_b" "${target[@]}" --connections 50 --threads 6 "${timed[@]}"
  wait "$first"
  collect "${server}_pair_a"
  collect "${server}_pair_b"
done

echo "unpacking the JDK sources" >&2
jdk="$work/jdk"
python3 -m zipfile -e "$jdk_zip" "$jdk"
java_files="$(find "$jdk" -iname '*.java' | wc -l)"

mkdir -p "$work/probe"
echo 'class Probe { void run() {} }' >"$work/probe/Probe.java"
map_check=()
map_engine="answers ok"
if ! "$load" --port "$vexa_port" --mix map --root "$work/probe" --requests 1 --timeout 30 \
       >/dev/null 2>&1; then
  map_check=(--allow-unsupported)
  map_engine="has no engine: ADAPTER_ROUTE_FAILED accepted"
fi

echo "measuring system.health while repo.map of the JDK runs" >&2
run_load map_load --port "$vexa_port" --mix map --root "$jdk" "${map_check[@]}" \
  --requests 100000000 --duration "$seconds" --timeout 600 &
map_pid=$!
sleep 0.2
measure health_under_map --port "$vexa_port" --pid "$vexa_pid" --mix health \
  "${timed[@]}"
wait "$map_pid"
collect map_load

peers_output=""
if [[ -x "$repo/bench/index_vs_peers.sh" ]]; then
  echo "running bench/index_vs_peers.sh" >&2
  peers_output="$("$repo/bench/index_vs_peers.sh" "$peer_runs" 2>&1)" || peers_output+=$'\n(exit non-zero)'
fi

# ---- the table

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
# verdict VALUE OP LIMIT: "ok" or "MISS" for VALUE OP LIMIT (OP is >= or <=).
verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "-" || v == "") { print "-"; exit }
    ok = (op == ">=") ? (v + 0 >= l + 0) : (v + 0 <= l + 0); print ok ? "ok" : "MISS" }'
}

cpu_model="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo
echo "bench/report.sh${*:+ $*}, commit $(git -C "$repo" rev-parse --short HEAD), started $started_at"
echo "machine: $(nproc) processors, $cpu_model, kernel $(uname -r); ${seconds} s a run;" \
  "load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
# pair_table VEXA_TITLE PEER_TITLE VEXA_RUN PEER_RUN TARGETS SHAPE...: one row per SHAPE
# ("connections_inflight") of the runs VEXA_RUN_SHAPE and PEER_RUN_SHAPE. TARGETS names an
# associative array of each shape's goals, "rps>=X", "cpu<=X" or "p50<=X" (ratios) and
# "p99us<=N", separated by spaces; they are only reported.
pair_table() {
  local vexa_title="$1" peer_title="$2" vexa_run="$3" peer_run="$4"
  local -n goals="$5"
  shift 5
  printf '%-12s | %-35s | %-35s | %-17s | %s\n' "" "$vexa_title" "$peer_title" \
    "ratio vexa/peer" "target"
  printf '%-12s | %9s %7s %7s %9s | %9s %7s %7s %9s | %8s %8s |\n' "conns x K" \
    req/s p50us p99us cpu_us/rq req/s p50us p99us cpu_us/rq req/s cpu/rq
  local key v r rps_ratio cpu_ratio p50_ratio note goal
  for key in "$@"; do
    v="${vexa_run}_${key}"
    r="${peer_run}_${key}"
    rps_ratio="$(ratio "$(field "$v" rps)" "$(field "$r" rps)")"
    cpu_ratio="$(ratio "$(field "$v" server_cpu_us_per_request)" \
      "$(field "$r" server_cpu_us_per_request)")"
    p50_ratio="$(ratio "$(field "$v" p50_us)" "$(field "$r" p50_us)")"
    note=""
    for goal in ${goals[$key]:-}; do
      case "$goal" in
        rps\>=*) note+="req/s >= ${goal#rps>=}x: $(verdict "$rps_ratio" '>=' "${goal#rps>=}"); " ;;
        cpu\<=*) note+="cpu/rq <= ${goal#cpu<=}x: $(verdict "$cpu_ratio" '<=' "${goal#cpu<=}"); " ;;
        p50\<=*) note+="round trip (p50) <= ${goal#p50<=}x: $(verdict "$p50_ratio" '<=' "${goal#p50<=}"); " ;;
        p99us\<=*) note+="p99 <= ${goal#p99us<=} us: $(verdict "$(field "$v" p99_us)" '<=' "${goal#p99us<=}"); " ;;
      esac
    done
    printf '%-12s | %9s %7s %7s %9s | %9s %7s %7s %9s | %8s %8s | %s\n' \
      "${key/_/ x }" \
      "$(field "$v" rps)" "$(field "$v" p50_us)" "$(field "$v" p99_us)" \
      "$(field "$v" server_cpu_us_per_request)" \
      "$(field "$r" rps)" "$(field "$r" p50_us)" "$(field "$r" p99_us)" \
      "$(field "$r" server_cpu_us_per_request)" "$rps_ratio" "$cpu_ratio" "${note%; }"
  done
}

all_shapes=(1_1 1_16 50_1 50_16 500_1 500_16)
# Against PING: the least a server can answer, so the service's fixed costs show.
declare -A ping_goals=(
  [1_1]="p50<=1.0 cpu<=1.0" [1_16]="cpu<=1.0" [50_1]="rps>=2.0 p99us<=1000 cpu<=1.0"
  [50_16]="rps>=1.5 cpu<=1.0" [500_1]="rps>=1.0 cpu<=1.0" [500_16]="rps>=1.0 cpu<=1.0"
)
pair_table "vexa_adapter system.health" "redis-server PING" vexa redis ping_goals \
  "${all_shapes[@]}"
echo
# Against GET of a value as long as the health answer: the same bytes to write per answer.
declare -A get_goals=(
  [1_1]="p50<=1.0" [50_1]="cpu<=1.0" [50_16]="rps>=2.0 cpu<=2.0"
)
pair_table "vexa_adapter system.health" "redis-server GET ($health_bytes B)" vexa get \
  get_goals "${all_shapes[@]}"
echo
# One event loop against single-threaded redis: the cost of one answer on one core.
declare -A one_goals=([50_16]="rps>=0.7 cpu<=1.5")
pair_table "vexa_adapter, 1 loop" "redis-server GET ($health_bytes B)" one get one_goals \
  1_1 1_16 50_1 50_16

echo
kib_to_mib() { awk -v k="$1" 'BEGIN { if (k == "") print "-"; else printf "%.1f", k / 1024 }'; }
printf '%-14s | %9s | %14s | %9s | %10s | %s\n' "RSS (MiB)" idle \
  "$idle_connections idle" "closed" "bytes/conn" "above idle"
for server in vexa redis; do
  before="$(field "${server}_idle" rss_before_kib)"
  held="$(field "${server}_idle" rss_held_kib)"
  above="$(awk -v a="$held" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
  note=""
  if [[ "$server" == vexa ]]; then note="  target <= 20 MiB: $(verdict "$above" '<=' 20)"; fi
  printf '%-14s | %9s | %14s | %9s | %10s | %s\n' \
    "$([[ $server == vexa ]] && echo vexa_adapter || echo redis-server)" \
    "$(kib_to_mib "$before")" "$(kib_to_mib "$held")" \
    "$(kib_to_mib "$(field "${server}_idle" rss_closed_kib)")" \
    "$(field "${server}_idle" bytes_per_connection)" "$above$note"
done

echo
under_p99="$(field health_under_map p99_us)"
echo "system.health on 1 connection while 1 connection runs repo.map of the JDK" \
  "($java_files Java files; repo.map $map_engine):"
echo "  health: $(field health_under_map rps) req/s, p50 $(field health_under_map p50_us) us," \
  "p99 $under_p99 us, max $(field health_under_map max_us) us" \
  "(target p99 <= 2 ms: $(verdict "$under_p99" '<=' 2000))"
echo "  repo.map: $(field map_load answered) answered, p50 $(field map_load p50_us) us"

echo
echo "100 connections, 1 in flight: one vexa_load (12 threads) against two at once (50" \
  "connections and 6 threads each):"
for server in vexa redis; do
  one="$(field "${server}_single" rps)"
  a="$(field "${server}_pair_a" rps)"
  b="$(field "${server}_pair_b" rps)"
  both="$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f", a + b }')"
  printf '  %-13s one %9s req/s (client threads %s busy); two together %9s req/s (%s x one)\n' \
    "$([[ $server == vexa ]] && echo vexa_adapter || echo redis-server)" "$one" \
    "$(awk -v b="$(field "${server}_single" client_busy)" 'BEGIN { printf "%.0f %%", b * 100 }')" \
    "$both" "$(ratio "$both" "$one")"
done

if [[ -n "$peers_output" ]]; then
  echo
  echo "bench/index_vs_peers.sh:"
  grep -v '^figure: ' <<<"$peers_output" | sed 's/^/  /'
fi

# ---- the picture: one bar per comparison, drawn from the figures above
# Each row: label, the service's figure over the peer's, the goal for that ratio, and which way
# is better. The bars show how many times better than its peer the service is (the ratio, or
# its inverse where lower is better), so that above the line at 1.0 is always better.
figures="$work/figures.tsv"
{
  printf '%s\t%s\t%s\t%s\n' \
    "50 x 1 req/s vs redis PING" "$(ratio "$(field vexa_50_1 rps)" "$(field redis_50_1 rps)")" 2.0 higher \
    "50 x 16 req/s vs redis GET" "$(ratio "$(field vexa_50_16 rps)" "$(field get_50_16 rps)")" 2.0 higher \
    "1 loop, 50 x 16 req/s vs GET" "$(ratio "$(field one_50_16 rps)" "$(field get_50_16 rps)")" 0.7 higher \
    "50 x 1 CPU per answer vs GET" "$(ratio "$(field vexa_50_1 server_cpu_us_per_request)" \
      "$(field get_50_1 server_cpu_us_per_request)")" 1.0 lower \
    "1 x 1 round trip vs PING" "$(ratio "$(field vexa_1_1 p50_us)" "$(field redis_1_1 p50_us)")" 1.0 lower
  sed -n 's/^figure: //p' <<<"$peers_output"
} | awk -F'\t' '$2 != "-" && $2 + 0 > 0' >"$figures"
svg="$repo/docs/performance.svg"
if command -v gnuplot >/dev/null; then
  awk -F'\t' -v OFS='\t' '{
      better = ($4 == "lower") ? 1 / $2 : $2
      goal = ($4 == "lower") ? 1 / $3 : $3
      print $1, better, goal, (better >= goal) ? 3050327 : 13458524 }' "$figures" \
    >"$work/bars.tsv"
  bars="$(wc -l <"$work/bars.tsv")"
  gnuplot <<GNUPLOT
set terminal svg size 1100,600 dynamic noenhanced font "sans,13" background rgb "white"
set output "$svg"
set title "vexa_adapter against its peers: above 1 the service does better (peer / service for times, service / peer for rates)\\nbench/report.sh${*:+ $*}, $started_at, load average $load_before"
set datafile separator "\t"
set logscale y 2
set yrange [0.125:256]
set ytics ("1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8, "16" 16, "32" 32, "64" 64)
set ylabel "times better than the peer"
set xrange [-0.6:$bars - 0.4]
set xtics rotate by 30 right nomirror
set grid ytics lc rgb "#dddddd"
set bmargin 11
set lmargin 24
set key inside top center horizontal Left reverse box opaque
set style fill solid 0.8 border -1
plot "$work/bars.tsv" using 0:(1):(\$0 - 0.35):(\$0 + 0.35):(\$2 < 1 ? \$2 : 1):(\$2 < 1 ? 1 : \$2):4:xtic(1) \\
       with boxxyerror lc rgb variable title "the service (green: goal met)", \\
     "" using 0:3:(\$0 - 0.4):(\$0 + 0.4) with xerrorbars pt 0 lw 3 lc rgb "black" title "goal", \\
     1 with lines lw 1.5 dt 2 lc rgb "#555555" title "as good as the peer"
GNUPLOT
  echo
  echo "wrote $svg ($bars comparisons)"
else
  echo "no gnuplot here (scripts/setup.sh --bench installs it): docs/performance.svg not drawn" >&2
fi

echo
total_wrong=0
total_missing=0
for name in "${!runs[@]}"; do
  wrong="$(field "$name" wrong)"
  missing="$(field "$name" missing)"
  total_wrong=$((total_wrong + ${wrong:-0}))
  total_missing=$((total_missing + ${missing:-0}))
done
echo "wrong answers in all runs: $total_wrong; missing: $total_missing" \
  "(target 0: $(verdict $((total_wrong + total_missing)) '<=' 0))"
if ((${#failed[@]} > 0)); then
  echo "runs that failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
