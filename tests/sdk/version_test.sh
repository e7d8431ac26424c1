#!/usr/bin/env bash
# One version in the header, CHANGELOG.md, the CMake package and the version
# resources of the DLL, the peer and the demo host (scripts/version_check.py);
# and the release record: a recorded version with the DLL's bytes passes,
# with other bytes is refused.
#   version_test.sh SOURCE_DIR ARCH PACKAGE_VERSION_FILE DLL PEER DEMO
set -uo pipefail
src="$(cd "$1" && pwd)"
arch="$2"
package="$3"
dll="$4"
shift 3
check=version
. "$src/tests/sdk/checks.sh"
run() { "${PYTHON:-python3}" "$src/scripts/version_check.py" --source "$src" --arch "$arch" "$@" 2>&1; }

if out="$(run --package "$package" "$@")"; then pass "${out#version: }"; else
  echo "$out"; fail "the version is not the same everywhere"; fi

version="$("${PYTHON:-python3}" "$src/scripts/version_check.py" --source "$src" --print)"
echo "$version $arch $(sha256sum "$dll" | cut -d' ' -f1)" >"$work/same.sha256"
if out="$(run --releases "$work/same.sha256" "$dll")"; then pass "a release recorded with these bytes"; else
  echo "$out"; fail "the DLL was refused by a record of its own bytes"; fi
{ echo "# another build"; echo "$version $arch $(printf '%064d' 0)"; } >"$work/other.sha256"
out="$(run --releases "$work/other.sha256" "$dll")"
if [ $? -ne 0 ] && grep -q "PopMgrSub.dll ($arch) differs from the released $version" <<<"$out"; then
  pass "a DLL whose bytes differ from the released $version is refused"
else
  echo "$out"; fail "a DLL with other bytes than the released $version passed"
fi
finish
