#!/usr/bin/env bash
# Times the static index and the symbol search against ripgrep and ctags over the JDK sources
# (about 15,000 Java files, 220 MB), all in the same run:
#
#   bench/index_vs_peers.sh [runs]      (default 7 runs; medians and ratios are printed)
#
# (a) the engines: through the real binary over loopback (repo.map of java.base and of the
#     whole tree, symbol.lookup.static after one system.warmup), and called directly by
#     build/bench/bench/index_bench (the same work without the envelope and the socket);
# (b) the peers: rg -n running both declaration expressions (with all threads and with -j1,
#     matches written to a file), rg -l -w NAME, ctags -R over the Java files, and reading every
#     Java file once;
# (c) alternated rounds: repo.map through the service against rg -n on the tree and on a tree
#     four times as large (hard-linked copies), with the service's peak resident memory per map,
#     and the engine alone against a read of every listed file on the same pool (the floor).
# Names looked up: one declared once as late in the walk as possible, one declared nowhere, and
# the empty name. The page cache is warmed before the first run.
# (d) patch.apply of one search/replace block in a large JDK file, through the service, against
#     GNU patch applying the same change as a unified diff with a backup (patch -b), alternated.
# Each comparison the report draws is also printed as a "figure:" line (see bench/report.sh).
set -euo pipefail

runs="${1:-7}"
repo="$(cd "$(dirname "$0")/.." && pwd)"

"$repo/scripts/setup.sh" --bench
source "$repo/bench/lib.sh"
zip="$(jdk_sources_zip)"

cd "$repo"
cmake --preset release >/dev/null && cmake --build --preset release --target vexa_adapter >/dev/null
cmake --preset bench >/dev/null && cmake --build --preset bench --target index_bench >/dev/null

bench_begin
work="$bench_work"

tree="$work/jdk"
python3 -m zipfile -e "$zip" "$tree"

start_service service -- "$repo/build/release/vexa_adapter"
python3 "$repo/bench/index_vs_peers.py" --port "${service_port[service]}" \
  --pid "${service_pid[service]}" --tree "$tree" --runs "$runs" --work "$work" \
  --index-bench "$repo/build/bench/bench/index_bench"
