#!/usr/bin/env bash
# CI: builds every fuzz target and runs each for 60 seconds, two at a time; fails on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz
exec fuzz/run.sh -j "${FUZZ_JOBS:-2}" "${FUZZ_SECONDS:-60}"
