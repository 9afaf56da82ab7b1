#!/usr/bin/env bash
# The client is a program of its own: its binary holds none of the service's event loop,
# router, handlers or engines, and no Asio. Arguments: the nm binary, the vexa_call binary.
set -euo pipefail
nm_binary=$1
vexa_call=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
symbols=$("$nm_binary" -C "$vexa_call") || fail "$nm_binary could not read $vexa_call"
# Without its own symbols the check below would pass on any binary.
grep -q 'adapter::call_service' <<<"$symbols" ||
  fail "no adapter::call_service in $vexa_call: is it stripped?"

# Demangled names, and the mangled ones that nm leaves as they are (coroutine frames).
forbidden=(
  'EventLoop' 'LineReader' 'route_action' 'plan_action' 'process_request_line'
  'adapter::handle_' '7adapter[0-9]+handle_' 'build_static_index' 'run_warmup'
  'apply_search_replace' 'find_symbol' 'asio'
)
found=0
for pattern in "${forbidden[@]}"; do
  if hits=$(grep -E -- "$pattern" <<<"$symbols"); then
    echo "FAIL: $(wc -l <<<"$hits") symbols of vexa_call match '$pattern', e.g.:" >&2
    head -3 <<<"$hits" >&2
    found=1
  fi
done
((found == 0)) || exit 1
echo "PASS: vexa_call holds no event loop, router, handler, engine or Asio symbol"
