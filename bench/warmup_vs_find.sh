#!/usr/bin/env bash
# Times a warm-up through the real binary against `find` listing the same Java files with their
# modification times, over the JDK sources (about 15,000 Java files).
#
#   bench/warmup_vs_find.sh [runs]      (default 9 runs; medians and ratios are printed)
#
# Each run times, in this order: find; a first warm-up (a root text never warmed up before, so
# every file is reported and sent); a repeated warm-up of that same root (nothing changed, so
# nothing is reported). The page cache is warmed before the first run. The warm-up figures are
# the round trip of one request over loopback on one open connection.
set -euo pipefail

runs="${1:-9}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/warmup-rel"

find_jdk_sources() {
  dpkg -L openjdk-17-source 2>/dev/null | grep -m1 '/src\.zip$' || true
}

zip="$(find_jdk_sources)"
if [[ -z "$zip" ]]; then
  echo "installing openjdk-17-source (benchmark only)" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openjdk-17-source >&2
  zip="$(find_jdk_sources)"
fi
[[ -n "$zip" && -f "$zip" ]] || { echo "no src.zip from openjdk-17-source" >&2; exit 1; }

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DADAPTER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vexa_adapter -j4 >/dev/null

work="$(mktemp -d)"
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tree="$work/jdk"
python3 -m zipfile -e "$zip" "$tree"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
VEXA_ADAPTER_ADDR="127.0.0.1:$port" "$build/vexa_adapter" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!

python3 - "$port" "$tree" "$runs" "$service_pid" "$work/service.out" <<'PY'
import json, os, re, socket, statistics, subprocess, sys, time

port, tree, runs, pid, out_path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

deadline = time.monotonic() + 20
while b"listening on" not in open(out_path, "rb").read():
    if time.monotonic() > deadline:
        sys.exit("the service did not start")
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("the service exited")
    time.sleep(0.05)

conn = socket.create_connection(("127.0.0.1", port))
reader = conn.makefile("rb")

def warmup(root, request_id):
    line = json.dumps({"version": "v0", "request_id": request_id, "trace_id": "bench",
                       "source": "bench", "target": "repo", "action": "system.warmup",
                       "payload": {"project_root": root}}, separators=(",", ":")) + "\n"
    started = time.perf_counter()
    conn.sendall(line.encode())
    answer = reader.readline()
    elapsed = time.perf_counter() - started
    if b'"status":"ok"' not in answer:
        sys.exit("warm-up failed: " + answer[:300].decode(errors="replace"))
    count = int(re.search(rb'"reindexed_files":(\d+)', answer).group(1))
    return elapsed, count, len(answer)

find_cmd = ["find", tree, "-iname", "*.java", "-printf", "%p %T@\n"]

def timed_find():
    started = time.perf_counter()
    subprocess.run(find_cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started

java_files = subprocess.run(find_cmd, capture_output=True, check=True).stdout.count(b"\n")
timed_find()
warmup(tree + "/.", "cache")

finds, firsts, repeats = [], [], []
for run in range(runs):
    root = tree + "/" * (run + 1)  # a root key of its own for every run
    finds.append(timed_find())
    first, first_count, first_bytes = warmup(root, f"first-{run}")
    repeat, repeat_count, _ = warmup(root, f"repeat-{run}")
    if first_count != java_files or repeat_count != 0:
        sys.exit(f"unexpected counts: first {first_count}, repeat {repeat_count}, find {java_files}")
    firsts.append(first)
    repeats.append(repeat)

ms = lambda seconds: seconds * 1000
f, a, b = statistics.median(finds), statistics.median(firsts), statistics.median(repeats)
print(f"tree: {java_files} Java files; first answer {first_bytes} bytes; {runs} runs")
print(f"find          median {ms(f):7.2f} ms  (min {ms(min(finds)):.2f}, max {ms(max(finds)):.2f})")
print(f"first warm-up median {ms(a):7.2f} ms  (min {ms(min(firsts)):.2f}, max {ms(max(firsts)):.2f})"
      f"  ratio {a / f:.2f}")
print(f"repeat        median {ms(b):7.2f} ms  (min {ms(min(repeats)):.2f}, max {ms(max(repeats)):.2f})"
      f"  ratio {b / f:.2f}")
PY
