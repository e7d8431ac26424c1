#!/usr/bin/env bash
# The SDK's bin/symbolize on a real fault of the DLL under Wine:
#   symbolize_test.sh SOURCE_DIR BUILD_DIR x86|x64 SDK_HOST.exe
# The tree is installed as a host team gets it; sdk_host makes the DLL fault
# (moved away from its preferred base) where it asks a client for its id and
# prints the faulting module offset and load base. symbolize must name, from
# the offset, from the absolute address with --base and from the pasted line
# alike, the source line that makes that call in src/registry/client_mgr.cpp
# and the function that holds it; and refuse a debug file that is not the
# DLL's and an address outside the loaded DLL.
# A tree built by clang ships PopMgrSub.pdb instead: the frames then come from
# llvm-pdbutil's dump of the PDB (pdb_lookup.py: procedures, inline sites,
# line tables); the DLL must name the PDB and carry its GUID and age, as a
# debugger matches them; and llvm-symbolizer, given the DLL alone, must find
# the PDB and name the same functions.
set -uo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
arch="$3"
host="$4"
. "$src/scripts/env.sh"

check=symbolize
. "$src/tests/sdk/checks.sh"

sdk="$work/sdk"
if ! cmake --install "$build" --prefix "$sdk" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "symbolize: FAIL - cmake --install"; exit 1
fi
symbolize=("${PYTHON:-python3}" "$sdk/bin/symbolize" --arch "$arch")
dll="$sdk/bin/$arch/PopMgrSub.dll"
pdb="$sdk/bin/$arch/PopMgrSub.pdb"
llvm_tool() { command -v "$1-14" || command -v "$1" || echo "$1"; }
# symbolize's output from the PDB: the offset, then "  FUNCTION at FILE:LINE" per frame.
pdb_frames() {
  echo "$1 ($arch)"
  "${PYTHON:-python3}" "$src/tests/sdk/pdb_lookup.py" --pdbutil "$(llvm_tool llvm-pdbutil)" "$pdb" \
    "${1#PopMgrSub.dll+}" | tr '\\' /
}
# The functions' last names, innermost first.
last_names() { sed -E 's/^  //; s/ at [^ ]*$//; s/\(anonymous namespace\)//g; s/\(.*//; s/.*:://'; }

cp "$host" "$work/sdk_host.exe"
POPMGR_WINE_TIMEOUT=60 "$src/scripts/wine-run.sh" "$work/sdk_host.exe" fault \
  "Z:$(tr / '\\' <<<"$sdk/bin/$arch/PopMgrSub.dll")" >"$work/fault.out" 2>&1
rc=$?
line="$(grep '^fault: ' "$work/fault.out" | tr -d '\r')"
if [ "$rc" -ne 3 ] || [ -z "$line" ]; then
  cat "$work/fault.out"; echo "symbolize: FAIL - sdk_host exited $rc without a fault line"; exit 1
fi
echo "symbolize: $line"
read -r module_offset base address preferred < <(sed -n \
  's/^fault: \(PopMgrSub\.dll+0x[0-9a-f]*\) base=\(0x[0-9a-f]*\) address=\(0x[0-9a-f]*\) preferred=\(0x[0-9a-f]*\)$/\1 \2 \3 \4/p' \
  <<<"$line")
[ -n "${preferred:-}" ] || { echo "symbolize: FAIL - the fault is not in PopMgrSub.dll: $line"; exit 1; }
[ "$base" != "$preferred" ] || fail "the DLL was loaded at its preferred base $base: the test needs it moved"

if [ -f "$pdb" ]; then
  pdb_frames "$module_offset" >"$work/offset.out" 2>&1 || fail "pdb_lookup $module_offset: $(cat "$work/offset.out")"
else
  # The frames symbolize prints for the fault, given three ways.
  "${symbolize[@]}" "$module_offset" >"$work/offset.out" 2>&1 || fail "symbolize $module_offset: $(cat "$work/offset.out")"
  "${symbolize[@]}" --base "$base" "$address" >"$work/absolute.out" 2>&1 ||
    fail "symbolize --base $base $address: $(cat "$work/absolute.out")"
  echo "a crash at $address in $module_offset, seen by a host" |
    "${symbolize[@]}" >"$work/pasted.out" 2>&1 || fail "symbolize < pasted line: $(cat "$work/pasted.out")"
fi
cat "$work/offset.out"

# The innermost frame is the call of the client's GetId in client_mgr.cpp,
# in the function whose definition encloses that line.
first="$(sed -n 2p "$work/offset.out")"
function="${first#  }"
function="${function% at *}"
file_line="${first##* at }"
file="${file_line%:*}"
number="${file_line##*:}"
number="${number%% *}"
name="$(last_names <<<"  $function")"
case "$file" in
  */src/registry/client_mgr.cpp|src/registry/client_mgr.cpp)
    code="$(sed -n "${number}p" "$src/src/registry/client_mgr.cpp")"
    # The nearest line above it at the indentation of a definition that opens one.
    enclosing="$(head -n "$((number - 1))" "$src/src/registry/client_mgr.cpp" |
      grep -E '^ {0,2}[A-Za-z_].*\(' | grep -Ev '^ *(if|else|for|while|switch|return|do)\b|;$' | tail -n 1)"
    if ! grep -q 'client->GetId(' <<<"$code"; then
      fail "client_mgr.cpp:$number is not the call of the client's GetId: '$code'"
    elif [ -z "$name" ] || ! grep -q "\b$name(" <<<"$enclosing"; then
      fail "the function '$function' is not the one around client_mgr.cpp:$number: '$enclosing'"
    else
      pass "innermost frame: $name, client_mgr.cpp:$number, the client call '$(sed 's/^ *//' <<<"$code")'"
    fi ;;
  *) fail "the innermost frame is not in src/registry/client_mgr.cpp: $first" ;;
esac
if [ -f "$pdb" ]; then
  # What a debugger checks before it takes the PDB: the name the DLL gives
  # (its file name alone), the GUID and the age.
  record="$("$(llvm_tool llvm-readobj)" --coff-debug-directory "$dll")"
  summary="$("$(llvm_tool llvm-pdbutil)" dump -summary "$pdb")"
  dll_id="$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' <<<"$record" | "${PYTHON:-python3}" -c '
import sys, uuid
print(str(uuid.UUID(bytes_le=bytes.fromhex(sys.stdin.read()))).upper())')"
  pdb_id="$(sed -n 's/^ *GUID: {\(.*\)}$/\1/p' <<<"$summary")"
  dll_age="$(sed -n 's/^ *PDBAge: //p' <<<"$record")"
  pdb_age="$(sed -n 's/^ *Age: //p' <<<"$summary")"
  if ! grep -qx ' *PDBFileName: PopMgrSub.pdb' <<<"$record"; then
    fail "the DLL does not name PopMgrSub.pdb alone: $(grep PDBFileName <<<"$record")"
  elif [ -z "$pdb_id" ] || [ "$dll_id" != "$pdb_id" ] || [ "$dll_age" != "$pdb_age" ]; then
    fail "the DLL asks for PDB $dll_id age $dll_age, PopMgrSub.pdb is $pdb_id age $pdb_age"
  else
    pass "the DLL names PopMgrSub.pdb, GUID $pdb_id age $pdb_age, as the PDB says"
  fi
  # llvm-symbolizer from the DLL alone (its lines of inlined code are off by
  # one row in LLVM 14: only the functions are compared).
  if ! frames="$("$(llvm_tool llvm-symbolizer)" --obj="$dll" --relative-address --inlines \
                 "${module_offset#PopMgrSub.dll+}" 2>&1)"; then
    fail "llvm-symbolizer: $frames"
  elif [ "$(sed -n 'p;n' <<<"$frames" | c++filt | sed 's/^/  /' | last_names)" = \
         "$(tail -n +2 "$work/offset.out" | last_names)" ]; then
    pass "llvm-symbolizer finds the PDB from the DLL and names the same functions"
  else
    fail "llvm-symbolizer names other functions: $frames"
  fi
  finish
fi
# The same frames from every form; only the header line says how it was given.
if [ "$(tail -n +2 "$work/offset.out")" = "$(tail -n +2 "$work/absolute.out")" ] &&
   [ "$(tail -n +2 "$work/offset.out")" = "$(tail -n +2 "$work/pasted.out")" ] &&
   grep -q "^$module_offset ($arch at $address)\$" "$work/absolute.out"; then
  pass "the absolute address with --base and the pasted line give the same frames"
else
  fail "the forms differ:"; diff "$work/offset.out" "$work/absolute.out"; diff "$work/offset.out" "$work/pasted.out"
fi

# A debug file that is not the DLL's, and an address outside the loaded DLL.
cp "$sdk/bin/$arch/PopMgrSub.dll" "$work/PopMgrSub.dll"
{ cat "$sdk/bin/$arch/PopMgrSub.dll.debug"; printf x; } >"$work/PopMgrSub.dll.debug"
out="$("${PYTHON:-python3}" "$sdk/bin/symbolize" --dll "$work/PopMgrSub.dll" "$module_offset" 2>&1)"
if [ $? -ne 0 ] && grep -q 'is not the debug file of' <<<"$out"; then
  pass "another debug file is refused: ${out#symbolize: }"
else
  fail "a debug file that is not the DLL's was used: $out"
fi
out="$("${symbolize[@]}" --base "$base" "$preferred" 2>&1)"
if [ $? -ne 0 ] && grep -q 'is outside the DLL loaded at' <<<"$out"; then
  pass "an address outside the loaded DLL is refused"
else
  fail "an address outside the loaded DLL was looked up: $out"
fi

finish
