#!/usr/bin/env bash
# Mixed load and faulty clients against one release service for a while, with memory and
# descriptors watched (loopback only; everything it starts it stops by pid):
#
#   bench/soak.sh [--minutes M] [--root DIR]      (default 10 minutes, root: examples/)
#
# Several vexa_load instances run health, graph.calls, repo.map and symbol lookups of --root and
# malformed lines back to back, while bench/soak_faults.py sends invalid UTF-8, over-long lines,
# refused HTTP, half lines with resets, pipelines that are never read, and maps of a generated
# tree of 4,000 files (a map of about 9 MB) that are never read: up to 20 held at a time, each
# for about ten seconds. The service runs with a memory budget of 256 MiB. A second service,
# confined to a scratch tree, meets bench/soak_trees.py's hostile repositories: a directory
# swapped for a link to outside while it is patched, edited, mapped, looked up and warmed up, link
# graphs, and a thousand spellings of one root; nothing outside may be read or written.
# bench/soak_edits.py runs code.edit transactions, dry runs and undos on files of the first
# service, one of them saved over and over by an editor; no save may be lost. bench/soak_stalls.py
# runs a third service whose standard error nobody reads, against clients that each end with an
# error line, and warms up and maps a chain of directories 1,000 deep on the first. It
# reports answers, wrong or missing answers, RSS at the start, every minute and at the end, open
# descriptors at the start and the end, and every connection-error line that no fault provoked. Exits 1 on any
# wrong or missing answer, unprovoked error line, descriptor leak, or RSS above the budget and
# 256 MiB.
set -euo pipefail

minutes=10
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="$repo/examples"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --root) root="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "usage: $0 [--minutes M] [--root DIR]" >&2; exit 2 ;;
  esac
done

cd "$repo"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vexa_adapter vexa_load >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

source bench/lib.sh
BENCH_KEEP="${SOAK_KEEP:-}"
bench_begin
work="$bench_work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup EXIT

# The tree whose map the never-readers ask for.
python3 - "$work/large" <<'PY'
import os, sys
root = sys.argv[1]
for f in range(4000):
    d = os.path.join(root, f"p{f % 40}")
    os.makedirs(d, exist_ok=True)
    body = "".join(f"    public List<String> compute{m}(int alpha, String beta) {{\n        return null;\n    }}\n"
                   for m in range(16))
    with open(os.path.join(d, f"Widget{f}.java"), "w") as out:
        out.write(f"public class Widget{f} {{\n{body}}}\n")
PY
budget=$((256 << 20))

start_service service VEXA_ADAPTER_MEMORY_BUDGET="$budget" -- build/release/vexa_adapter
port="${service_port[service]}" vexa_pid="${service_pid[service]}"

# The confined service of the hostile trees, with a small registry bound that the thousand
# spellings pass many times over.
trees="$work/trees"
mkdir -p "$trees"
python3 bench/soak_trees.py --build-only --work "$trees"
start_service confined VEXA_ADAPTER_ROOTS="$trees/allowed" \
  VEXA_ADAPTER_REGISTRY_BYTES=$((8 << 20)) -- build/release/vexa_adapter
confined_port="${service_port[confined]}" confined_pid="${service_pid[confined]}"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$vexa_pid/status"; }
confined_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$confined_pid/status"; }
fds() { ls "/proc/$vexa_pid/fd" | wc -l; }

seconds=$((minutes * 60))
load() {  # label, then vexa_load options; repeats runs of about 20 s until the deadline
  local label="$1"; shift
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    build/release/vexa_load --port "$port" --kv --label "$label" --duration 20 "$@" \
      >>"$work/load-$label.kv" 2>>"$work/load-$label.err" || echo "failed" >>"$work/load-$label.kv"
  done
}

# Settle first: one warm-up so the gated actions pass, one map of the root.
build/release/vexa_load --port "$port" --requests 1 --mix map --root "$root" --warmup "$root" \
  --kv --label settle >/dev/null
start_rss=$(rss)
start_fds=$(fds)
echo "soak: ${minutes} min against 127.0.0.1:$port, root $root"
echo "start: rss ${start_rss} KiB, descriptors ${start_fds}"

load health --connections 50 --inflight 4 --requests 1000000 --mix health &
pids+=($!)
load mixed --connections 8 --inflight 2 --requests 1000000 --root "$root" --warmup "$root" \
  --symbol Inventory \
  --mix health:4,calls:2,map,lookup,malformed &
pids+=($!)
load pipelined --connections 2 --inflight 64 --requests 1000000 --mix health,calls &
pids+=($!)
python3 bench/soak_faults.py --port "$port" --seconds "$seconds" --map-root "$work/large" \
  >"$work/faults.out" 2>&1 &
pids+=($!)
python3 bench/soak_edits.py --port "$port" --seconds "$seconds" --work "$work/edits" \
  >"$work/edits.out" 2>&1 &
pids+=($!)
mkdir -p "$work/stalls"
python3 bench/soak_stalls.py --binary build/release/vexa_adapter --port "$port" \
  --work "$work/stalls" --seconds "$seconds" >"$work/stalls.out" 2>&1 &
pids+=($!)
confined_start_rss=$(confined_rss)
python3 bench/soak_trees.py --port "$confined_port" --seconds "$seconds" --work "$trees" \
  >"$work/trees.out" 2>&1 &
pids+=($!)

minute_rss=()
peak_rss=$start_rss
confined_minute_rss=()
for ((m = 1; m <= minutes; m++)); do
  for ((s = 0; s < 60; s++)); do
    sleep 1
    now_rss=$(rss)
    ((now_rss > peak_rss)) && peak_rss=$now_rss
  done
  minute_rss+=("$(rss)")
  confined_minute_rss+=("$(confined_rss)")
  echo "minute $m: rss ${minute_rss[-1]} KiB, descriptors $(fds);" \
    "confined service rss ${confined_minute_rss[-1]} KiB"
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
sleep 2
end_rss=$(rss)
end_fds=$(fds)

answered=0
wrong=0
missing=0
failed=0
for file in "$work"/load-*.kv; do
  while read -r line; do
    if [[ "$line" == failed ]]; then failed=$((failed + 1)); continue; fi
    for pair in $line; do
      case "$pair" in
        answered=*) answered=$((answered + ${pair#answered=})) ;;
        wrong=*) wrong=$((wrong + ${pair#wrong=})) ;;
        missing=*) missing=$((missing + ${pair#missing=})) ;;
      esac
    done
  done <"$file"
done
# Every connection-error line must be one a fault provoked.
# The line after the start line says which wait for readable sockets the build uses.
unprovoked=$(grep -v -e 'stream did not contain valid UTF-8' -e 'request line exceeds' \
  -e 'HTTP request refused' -e 'Connection reset by peer' -e 'Broken pipe' \
  -e '^readable waits: ' "$work/service.err" | grep -c . || true)

first_minute=${minute_rss[0]:-$start_rss}
rss_bound=$(((budget + (256 << 20)) >> 10))
echo "faults: $(cat "$work/faults.out")"
edits_counts="$(tail -1 "$work/edits.out")"
echo "edits: $edits_counts"
echo "answers: $answered, wrong: $wrong, missing: $missing, failed runs: $failed"
echo "rss: start ${start_rss} KiB, after minute 1 ${first_minute} KiB, end ${end_rss} KiB," \
  "peak ${peak_rss} KiB (bound ${rss_bound} KiB)"
echo "descriptors: start ${start_fds}, end ${end_fds}"
echo "unprovoked error lines: $unprovoked"
stalls_counts="$(tail -1 "$work/stalls.out")"
echo "unread standard error, deep chain: $stalls_counts"
trees_counts="$(tail -1 "$work/trees.out")"
confined_end_rss=$(confined_rss)
echo "hostile trees: $trees_counts"
echo "confined service rss: start ${confined_start_rss} KiB," \
  "after minute 1 ${confined_minute_rss[0]:-$confined_start_rss} KiB, end ${confined_end_rss} KiB"
if ((unprovoked > 0)); then grep -v -e 'stream did not contain valid UTF-8' \
  -e 'request line exceeds' -e 'HTTP request refused' -e 'Connection reset by peer' \
  -e 'Broken pipe' -e '^readable waits: ' "$work/service.err" | head -5; fi
maps_wrong=$(grep -o 'maps_wrong=[0-9]*' "$work/faults.out" | cut -d= -f2)
left_open=$(grep -o 'half_closers_left_open=[0-9]*' "$work/faults.out" | cut -d= -f2)
urgent_lost=$(grep -o 'urgent_lines_lost=[0-9]*' "$work/faults.out" | cut -d= -f2)
status=0
((${left_open:-1} == 0 && ${urgent_lost:-1} == 0)) || status=1
((wrong == 0 && missing == 0 && failed == 0 && unprovoked == 0)) || status=1
((${maps_wrong:-1} == 0)) || status=1
((peak_rss <= rss_bound)) || status=1
((end_fds <= start_fds)) || status=1
for bad in wrong lost_saves; do
  [[ "$edits_counts" == *" $bad=0"* || "$edits_counts" == "$bad=0"* ]] || status=1
done
for bad in stalled_unanswered deep_wrong; do
  [[ "$stalls_counts" == *" $bad=0"* || "$stalls_counts" == "$bad=0"* ]] || status=1
done
for bad in leaks wrong outside_changed; do
  [[ "$trees_counts" == *" $bad=0"* || "$trees_counts" == "$bad=0"* ]] || status=1
done
# Flat: what the first minute reached, plus the registry's bound and some slack.
((confined_end_rss <= ${confined_minute_rss[0]:-$confined_start_rss} + 8192 + 65536)) || status=1
exit "$status"
