#!/usr/bin/env bash
# The MCP bridge on the JDK 17 sources: bytes of every tool's default answer (the tools that
# follow a name, read and search included), calls from the root to a file's outline and from a
# query to a declaration, each tool's time against the service calls it makes, the bridge's peak
# memory on the tree and on four hard-linked copies of it, and a scripted agent session through
# the MCP SDK's own client (fetched with npm into a
# scratch directory). Prints markdown tables; see docs/agents.md.
#
#   bench/agents.sh                 # AGENTS_BENCH_RUNS=5 runs per timing, AGENTS_BENCH_BIG=1
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
src_zip=${JDK_SRC_ZIP:-/usr/lib/jvm/openjdk-17/lib/src.zip}
if [[ ! -f $src_zip ]]; then
  echo "bench/agents.sh: no $src_zip (scripts/setup.sh --bench installs openjdk-17-source)" >&2
  exit 1
fi
command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "bench/agents.sh: needs node and npm for the MCP SDK client" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
source "$repo/bench/lib.sh"
bench_begin
work=$bench_work

python3 -m zipfile -e "$src_zip" "$work/jdk"
big=
if [[ ${AGENTS_BENCH_BIG:-1} == 1 ]]; then
  big=$work/jdk4
  mkdir "$big"
  for copy in a b c d; do cp -al "$work/jdk" "$big/$copy"; done
fi

mkdir "$work/sdk"
echo '{"name":"agents-bench","private":true}' >"$work/sdk/package.json"
(cd "$work/sdk" && npm install --no-audit --no-fund --loglevel=error \
  @modelcontextprotocol/sdk@^1 >/dev/null)

start_service service -- "$repo/build/release/vexa_adapter"
address=127.0.0.1:${service_port[service]}

echo "vexa_call $(git -C "$repo" rev-parse --short HEAD), $(nproc) cores"
node "$repo/bench/agents.mjs" "$repo/build/release/vexa_call" "$address" "$work/jdk" "$big" \
  "$work/sdk"
