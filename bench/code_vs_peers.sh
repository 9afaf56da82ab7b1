#!/usr/bin/env bash
# The code.* actions through the release binary over the JDK 17 sources (about 15,000 files),
# side by side with their peers in one run:
#
#   bench/code_vs_peers.sh [runs]      (default 5 runs; medians are printed)
#   BASELINE=path/to/vexa_adapter bench/code_vs_peers.sh [runs]
#                                      another build timed in the same rounds, its answers compared
#
# (a) speed, rounds alternated on a warm page cache, each contender timed whole: code.declarations
#     of the whole tree (every declaration, its client reading as fast as it can) against
#     `rg -n` with the index's two expressions on all threads and `ctags -R`; code.references of
#     one name against `rg -n '\bNAME\s*\('`;
# (b) the service's peak resident memory while it makes each answer, against the answer's size;
# (c) quality through the binary against the compiler's parser (tests/tools/SyntaxOracle.java):
#     code.declarations of the whole tree, and code.references' call and new sites of the
#     names called most and of names drawn at random, scored as bench/syntax_vs_compiler.sh
#     scores the engine.
set -euo pipefail

runs="${1:-5}"
repo="$(cd "$(dirname "$0")/.." && pwd)"

"$repo/scripts/setup.sh" --bench
source "$repo/bench/lib.sh"
zip="$(jdk_sources_zip)"
java="$(command -v java || true)"
[[ -n "$java" ]] || { echo "no java: scripts/setup.sh installs openjdk-17-jdk-headless" >&2; exit 1; }

cd "$repo"
cmake --preset release >/dev/null && cmake --build --preset release --target vexa_adapter >/dev/null

bench_begin
python3 -m zipfile -e "$zip" "$bench_work/jdk"

python3 "$repo/bench/code_vs_peers.py" --binary "$repo/build/release/vexa_adapter" \
  --work "$bench_work" --runs "$runs" --java "$java" --oracle "$repo/tests/tools/SyntaxOracle.java" \
  ${BASELINE:+--baseline "$BASELINE"}
