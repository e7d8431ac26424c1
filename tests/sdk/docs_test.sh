#!/usr/bin/env bash
# The SDK's documents against the part of the SDK one tree lays out:
#   docs_test.sh SOURCE_DIR BUILD_DIR x86|x64
# cmake --install of the tree, then sdk_docs_check.py: every file, folder and
# command the guide (README.md) and the other documents name is in it, and
# none of them names a file of the sources that the SDK does not ship.
set -uo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
arch="$3"

check=docs
. "$src/tests/sdk/checks.sh"

if ! cmake --install "$build" --prefix "$work/sdk" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "docs: FAIL - cmake --install"; exit 1
fi
[ -f "$work/sdk/README.md" ] || fail "the SDK has no README.md"
if python3 "$src/tests/sdk/sdk_docs_check.py" --sdk "$work/sdk" --source "$src" --arch "$arch"; then
  pass "$arch: the documents name only files and commands of the SDK"
else
  fail "$arch: the documents name what the SDK does not hold"
fi
finish
