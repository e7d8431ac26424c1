#!/usr/bin/env bash
# Checks that every C and C++ file of the repository is as .clang-format makes it.
#   format-check.sh          report the files that differ; exit 1 when any does
#   format-check.sh --fix    format them in place
# The files are git's tracked *.c, *.cc, *.cpp, *.h, minus the fixtures listed
# in .clang-format-ignore (texts whose bytes are what a test reads).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "format-check: unknown option '$1'" >&2; exit 2 ;;
esac
# Another version formats some constructs differently: 14 only (Debian 12).
tool="$(command -v clang-format-14 || true)"
if [ -z "$tool" ] && clang-format --version 2>/dev/null | grep -q 'version 14\.'; then tool=clang-format; fi
[ -n "$tool" ] || { echo "format-check: clang-format 14 is missing; ./run setup installs it" >&2; exit 1; }
ignore=()
if [ -f .clang-format-ignore ]; then
  while IFS= read -r line; do
    case "$line" in ''|'#'*) ;; *) ignore+=("$line") ;; esac
  done < .clang-format-ignore
fi
files=()
while IFS= read -r f; do
  skip=0
  for pat in "${ignore[@]}"; do
    # shellcheck disable=SC2053
    [[ "$f" == $pat ]] && { skip=1; break; }
  done
  [ "$skip" = 1 ] || files+=("$f")
done < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h')
[ "${#files[@]}" -gt 0 ] || { echo "format-check: no files found" >&2; exit 1; }
if [ "$fix" = 1 ]; then
  "$tool" -i -- "${files[@]}"
  echo "format-check: formatted ${#files[@]} files"
  exit 0
fi
# One run over every file; the files it would change are those it names.
report="$("$tool" --dry-run --Werror -- "${files[@]}" 2>&1)" && rc=0 || rc=$?
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ "$rc" -ne 0 ] && [ "${#bad[@]}" -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "format-check: clang-format failed" >&2
  exit 1
fi
if [ "${#bad[@]}" -gt 0 ]; then
  printf 'format-check: not formatted: %s\n' "${bad[@]}" >&2
  echo "format-check: ${#bad[@]} of ${#files[@]} files differ; scripts/format-check.sh --fix formats them" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted (${#ignore[@]} ignore patterns)"
