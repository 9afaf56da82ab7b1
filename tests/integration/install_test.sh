#!/usr/bin/env bash
# Installs the build into a scratch prefix as the README says, stripped, and runs what was
# installed: vexa_call --help, the service until its start line, and one call from the installed
# client to the installed service. Arguments: the cmake binary, the build directory, nm.
set -euo pipefail
cmake_binary=$1
build_dir=$2
nm_binary=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install-test-XXXXXX")
service_pid=
clean_up() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap clean_up EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$scratch/prefix
"$cmake_binary" --install "$build_dir" --strip --prefix "$prefix" >"$scratch/install.log" ||
  fail "cmake --install --strip failed: $(cat "$scratch/install.log")"

unit=$prefix/share/vexa_adapter/vexa-adapter.service
[[ -x $prefix/bin/vexa_adapter ]] || fail "no $prefix/bin/vexa_adapter"
[[ -x $prefix/bin/vexa_call ]] || fail "no $prefix/bin/vexa_call"
[[ -f $unit ]] || fail "no $unit"
for program in vexa_adapter vexa_call; do
  # The built program has its symbols, so that their absence below is the install's doing.
  [[ -n $("$nm_binary" "$build_dir/$program" 2>/dev/null | head -1) ]] ||
    fail "$build_dir/$program has no symbols to strip"
  symbols=$("$nm_binary" "$prefix/bin/$program" 2>&1 || true)
  [[ $symbols == *"no symbols"* ]] ||
    fail "$prefix/bin/$program is not stripped: $(head -3 <<<"$symbols")"
done
grep -qx "ExecStart=$prefix/bin/vexa_adapter" "$unit" || fail "the unit does not start $prefix/bin/vexa_adapter"

help=$(timeout 30 "$prefix/bin/vexa_call" --help) || fail "vexa_call --help failed"
[[ $help == "Usage: vexa_call "* ]] || fail "vexa_call --help printed: $help"

# A port that is taken between the pick and the bind is picked again.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  : >"$scratch/out"
  VEXA_ADAPTER_ADDR=127.0.0.1:$port "$prefix/bin/vexa_adapter" >"$scratch/out" 2>"$scratch/err" &
  service_pid=$!
  for ((waited = 0; waited < 300; ++waited)); do
    if grep -q "^vexa_adapter listening on 127.0.0.1:$port$" "$scratch/out"; then break 2; fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  grep -q "Address already in use" "$scratch/err" || fail "the installed service did not start: $(cat "$scratch/err")"
done
[[ -n $service_pid ]] || fail "no free port for the installed service"

answer=$(timeout 30 "$prefix/bin/vexa_call" --addr "127.0.0.1:$port" system.health) ||
  fail "the installed vexa_call could not call the installed service"
[[ $answer == *'"status":"ok"'* ]] || fail "system.health answered: $answer"
echo "PASS: installed stripped into a scratch prefix; vexa_call --help, the service and a call work"
