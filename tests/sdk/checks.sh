# Sourced by SDK test scripts after they set `check` (the name their lines
# start with): a private folder $work, removed at exit, the ok/FAIL lines and
# the closing verdict.
work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-$check.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() { echo "$check: FAIL - $*"; failures=$((failures + 1)); }
pass() { echo "$check: ok - $*"; }
finish() {
  if [ "$failures" -eq 0 ]; then echo "$check: PASS"; exit 0; fi
  echo "$check: FAIL ($failures)"
  exit 1
}
