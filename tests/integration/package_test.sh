#!/usr/bin/env bash
# Builds the Debian package from this build's programs with CPack, as `--target package` does,
# checks its control fields, maintainer scripts and contents with dpkg-deb, unpacks it into a
# scratch root and runs the unpacked programs from there; then lintian, where it is installed,
# must report neither errors nor warnings. Arguments: cpack, the build directory, the project
# version, the source directory.
set -euo pipefail
cpack_binary=$1
build_dir=$2
version=$3
source_dir=$4

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is not installed here"
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-package-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack_binary" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" \
  >"$scratch/cpack.log" 2>&1 || fail "cpack failed: $(tail -20 "$scratch/cpack.log")"
deb=$scratch/out/vexa-adapter_${version}_amd64.deb
[[ -f $deb ]] || fail "no $(basename "$deb"); made: $(ls "$scratch/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vexa-adapter ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
depends=$(field Depends)
for needed in adduser libre2-9 libstdc++6 libc6; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
[[ $(field Description) == *$'\n'" ."$'\n'* ]] || fail "Description has no second paragraph"

dpkg-deb -e "$deb" "$scratch/control"
grep -q 'adduser --quiet --system --group --home /var/lib/vexa-adapter' "$scratch/control/postinst" ||
  fail "postinst makes no system account"
grep -q 'deb-systemd-invoke "$action" vexa-adapter.service' "$scratch/control/postinst" ||
  fail "postinst does not start the service"
grep -q 'deluser --quiet --system vexa-adapter' "$scratch/control/postrm" ||
  fail "postrm does not remove the account on purge"
grep -q 'deb-systemd-invoke stop vexa-adapter.service' "$scratch/control/prerm" ||
  fail "prerm does not stop the service"
for script in postinst prerm postrm; do
  [[ -x $scratch/control/$script ]] || fail "$script is not executable"
  sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done

# Every file the package holds, and nothing of a plain install's example unit.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$scratch/files"
expected=(
  ./lib/systemd/system/vexa-adapter.service
  ./usr/bin/vexa_adapter
  ./usr/bin/vexa_call
  ./usr/share/doc/vexa-adapter/README.md
  ./usr/share/doc/vexa-adapter/agents.md
  ./usr/share/doc/vexa-adapter/changelog.gz
  ./usr/share/doc/vexa-adapter/copyright
  ./usr/share/doc/vexa-adapter/performance.md
  ./usr/share/doc/vexa-adapter/performance.svg
  ./usr/share/doc/vexa-adapter/protocol.md
  ./usr/share/man/man1/vexa_adapter.1.gz
  ./usr/share/man/man1/vexa_call.1.gz
)
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff" ||
  fail "the package holds other files than expected: $(cat "$scratch/files.diff")"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for program in vexa_adapter vexa_call; do
  symbols=$(nm "$root/usr/bin/$program" 2>&1 || true)
  [[ $symbols == *"no symbols"* ]] || fail "$program is not stripped"
done
printed=$("$root/usr/bin/vexa_adapter" --version) || fail "the unpacked vexa_adapter --version failed"
[[ $printed == "vexa_adapter $version" ]] || fail "the unpacked vexa_adapter --version printed: $printed"
help=$("$root/usr/bin/vexa_call" --help) || fail "the unpacked vexa_call --help failed"
[[ $help == "Usage: vexa_call "* ]] || fail "the unpacked vexa_call --help printed: $help"

# The unit runs the installed program as the package's account, with every hardening line of
# the example unit that a plain install ships.
unit=$root/lib/systemd/system/vexa-adapter.service
grep -qx 'ExecStart=/usr/bin/vexa_adapter' "$unit" || fail "the unit does not start /usr/bin/vexa_adapter"
grep -qx 'User=vexa-adapter' "$unit" || fail "the unit does not run as vexa-adapter"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit is not wanted by multi-user.target"
template=$source_dir/packaging/vexa-adapter.service
while IFS= read -r line; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the example's line: $line"
done < <(grep -E '^[A-Z][A-Za-z]+=' "$template" | grep -v -e '^User=' -e '@')

# The man pages are made from --help: every setting is in the service's.
for name in $("$root/usr/bin/vexa_adapter" --help | grep -oE '^  VEXA_ADAPTER_[A-Z_]+'); do
  zcat "$root/usr/share/man/man1/vexa_adapter.1.gz" | grep -q "$name" ||
    fail "the man page lacks $name"
done
zcat "$root/usr/share/man/man1/vexa_call.1.gz" | grep -q "^\.TH VEXA_CALL \"1\"" ||
  fail "vexa_call.1 is no man page of section 1"

if command -v lintian >/dev/null; then
  # Informational tags are explained in the README; errors and warnings are not allowed.
  lintian --allow-root "$deb" >"$scratch/lintian" 2>&1 || true
  if grep -E '^[EW]: ' "$scratch/lintian"; then fail "lintian reports the lines above"; fi
  lintian_note="lintian clean"
else
  lintian_note="lintian not installed here"
fi
echo "PASS: $(basename "$deb") holds what it should, runs unpacked; $lintian_note"
