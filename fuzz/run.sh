#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan, UBSan) and runs its targets, each seeded from
# its case tables (one seed per line) and its dictionary, as fuzz/CMakeLists.txt lists them.
#   fuzz/run.sh [-j|--jobs JOBS] [SECONDS] [TARGET...]
# SECONDS per target (default 600); no TARGET: every target. JOBS targets run at once (default
# 1, in sequence). `fuzz/run.sh -l` lists the targets. Per target, findings (crash-*, leak-*,
# timeout-*) and the log land in fuzz/out/TARGET/, the growing corpus in fuzz/corpus/TARGET/;
# both are git-ignored. Exits non-zero when any target stopped on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=1
args=()
for arg in "$@"; do
  case "$arg" in
    --jobs | -jobs) args+=(-j) ;;
    --jobs=* | -jobs=*) args+=(-j "${arg#*=}") ;;
    *) args+=("$arg") ;;
  esac
done
set -- "${args[@]}"
while getopts "j:l" option; do
  case "$option" in
    j) jobs="$OPTARG" ;;
    l) list_only=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds=600
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=build/fuzz
manifest="$build/fuzz_targets.txt"

declare -A dicts seeds
names=()
while IFS='|' read -r name dict tables; do
  names+=("$name")
  dicts[$name]="$dict"
  seeds[$name]="$tables"
done <"$manifest"

if [[ -n "${list_only:-}" ]]; then
  printf '%s\n' "${names[@]}"
  exit 0
fi
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${names[@]}"); fi
for target in "${targets[@]}"; do
  if [[ -z "${dicts[$target]+set}" ]]; then
    echo "no fuzz target '$target'; known: ${names[*]}" >&2
    exit 2
  fi
done

run_target() {
  local target="$1" out="fuzz/out/$1" corpus="fuzz/corpus/$1"
  mkdir -p "$out" "$corpus"
  # One seed per case-table line (split at LF only, bytes kept as they are).
  # shellcheck disable=SC2086
  python3 - "$corpus" ${seeds[$target]} <<'PY'
import hashlib, pathlib, sys
corpus = pathlib.Path(sys.argv[1])
for table in sys.argv[2:]:
    for line in pathlib.Path(table).read_bytes().split(b"\n"):
        (corpus / ("seed-" + hashlib.sha1(line).hexdigest()[:16])).write_bytes(line)
PY
  local options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$out/")
  if [[ -n "${dicts[$target]}" ]]; then options+=(-dict="${dicts[$target]}"); fi
  echo "fuzzing $target for ${seconds}s (log: $out/fuzz.log)"
  if "$build/${target}_fuzz" "${options[@]}" "$corpus" >"$out/fuzz.log" 2>&1; then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$out/fuzz.log" | awk '{print $2}') runs, no finding"
  else
    echo "$target: FINDING, see $out/fuzz.log" >&2
    return 1
  fi
}

failed=0
running=()
for target in "${targets[@]}"; do
  run_target "$target" &
  running+=($!)
  if ((${#running[@]} >= jobs)); then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
