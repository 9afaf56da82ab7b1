#!/usr/bin/env bash
# Builds the request-decoder fuzz target with clang and runs it, seeded from the case tables.
#   fuzz/run.sh [seconds]      (default 600)
# Findings (crash-*, leak-*, timeout-*) and fuzz-0.log land in fuzz/out/; the growing corpus in
# fuzz/corpus/. Both are git-ignored.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
out=fuzz/out
corpus=fuzz/corpus
mkdir -p "$out" "$corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc \
  fuzz/decode_request_fuzz.cpp src/base/json.cpp src/base/text.cpp \
  src/envelope/request.cpp src/envelope/response.cpp \
  -o "$out/decode_request_fuzz"

# One seed per case-table line (split at LF only, bytes kept as they are).
python3 - "$corpus" tests/data/request_lines.txt tests/data/json_texts.txt <<'PY'
import hashlib, pathlib, sys
corpus = pathlib.Path(sys.argv[1])
for table in sys.argv[2:]:
    for line in pathlib.Path(table).read_bytes().split(b"\n"):
        name = "seed-" + hashlib.sha1(line).hexdigest()[:16]
        (corpus / name).write_bytes(line)
PY

cd "$out"
exec ./decode_request_fuzz -max_total_time="$seconds" -jobs=1 -workers=1 -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -dict=../envelope.dict -print_final_stats=1 ../corpus
