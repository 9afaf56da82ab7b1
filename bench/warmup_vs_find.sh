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

source "$repo/bench/lib.sh"
bench_begin
work="$bench_work"

tree="$work/jdk"
python3 -m zipfile -e "$zip" "$tree"

start_service service -- "$build/vexa_adapter"

PYTHONPATH="$repo/bench" python3 - "${service_port[service]}" "$tree" "$runs" <<'PY'
import re, socket, statistics, subprocess, sys, time

from common import LOOPBACK, envelope

port, tree, runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

conn = socket.create_connection((LOOPBACK, port))
reader = conn.makefile("rb")

def warmup(root, request_id):
    line = envelope("system.warmup", {"project_root": root}, request_id)
    started = time.perf_counter()
    conn.sendall(line)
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
