#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; only the missing ones.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libasio-dev libre2-dev unicode-data
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  netcat-openbsd
  acl  # setfacl: a patched file keeps its ACL
  iproute2  # ss: a test that gives up on an answer shows the kernel's view of its connection
  # The Debian package (--target package) and its test: dependencies from the programs' libraries,
  # man pages made from --help, and lintian's checks.
  dpkg-dev help2man lintian
  patch  # GNU patch: the edits' diffs are applied by the real peer
  openjdk-17-jdk-headless  # the compiler's parser that the syntax engine is tested against
)
# The MCP bridge test runs the SDK's client under node and fetches it with npm. A node from
# elsewhere (with its own npm) is left alone.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
for option in "$@"; do
  case "$option" in
    # bench/report.sh compares against redis-server; bench/index_vs_peers.sh maps the JDK
    # sources beside ripgrep and ctags.
    # bench/report.sh draws docs/performance.svg with gnuplot and times patch.apply beside GNU
    # patch.
    --bench) packages+=(rapidjson-dev nlohmann-json3-dev clang libclang-rt-14-dev
                        redis-server openjdk-17-source python3 ripgrep universal-ctags
                        gnuplot-nox patch) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev python3) ;;
    *) echo "usage: $0 [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
