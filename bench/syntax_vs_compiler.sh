#!/usr/bin/env bash
# Holds the Java syntax engine against the JDK compiler's own parser over the JDK 17 sources
# (about 15,000 files), beside today's index and ctags, and times it beside ripgrep and ctags:
#
#   bench/syntax_vs_compiler.sh [runs]      (default 5 runs; medians are printed)
#
# (a) quality: tests/tools/SyntaxOracle.java (the compiler's tree API, parse only) prints every
#     declaration (path, line of the name, kind group, name) and every call and creation site
#     (path, line); the engine (build/bench/bench/syntax_dump), the index's two line patterns
#     (syntax_dump --index) and `ctags -R` are scored against it: precision and recall;
# (b) speed, rounds alternated on a warm page cache: every declaration of the tree with the
#     engine on all threads, `rg -n` with the index's two expressions on all threads, `ctags -R`,
#     the references of one name beside `rg -n '\bNAME\s*\('`, and the lexer alone in GB/s per
#     thread (build/bench/bench/syntax_bench).
set -euo pipefail

runs="${1:-5}"
repo="$(cd "$(dirname "$0")/.." && pwd)"

"$repo/scripts/setup.sh" --bench
source "$repo/bench/lib.sh"
zip="$(jdk_sources_zip)"
java="$(command -v java || true)"
[[ -n "$java" ]] || { echo "no java: scripts/setup.sh installs openjdk-17-jdk-headless" >&2; exit 1; }

cd "$repo"
cmake --preset bench >/dev/null
cmake --build --preset bench --target syntax_dump syntax_bench >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/jdk"
python3 -m zipfile -e "$zip" "$tree"

python3 "$repo/bench/syntax_vs_compiler.py" --tree "$tree" --work "$work" --runs "$runs" \
  --java "$java" --oracle "$repo/tests/tools/SyntaxOracle.java" \
  --dump "$repo/build/bench/bench/syntax_dump" --bench "$repo/build/bench/bench/syntax_bench"
