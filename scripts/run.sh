#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the service on
# VEXA_ADAPTER_ADDR (by default 127.0.0.1:8787).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release
cmake --build --preset release --target vexa_adapter
exec build/release/vexa_adapter
