#!/usr/bin/env bash
# scripts/dist.sh with a team's signing certificate, made here with openssl
# (a throw-away CA and a code-signing certificate under it, the key's
# password in POPMGR_SIGN_PASSWORD):
#   signed_test.sh SOURCE_DIR X86_BUILD_DIR X64_BUILD_DIR
# Every DLL and program of both architectures carries a signature that
# verifies against that CA and not against another; the printout gives the
# build's and the signed DLL's SHA-256 as they are; the signed DLL of each
# architecture loads under Wine and does GetPopMgr, InitStub, UninitStub
# (sdk_host of its tree); a wrong password fails the run.
set -uo pipefail
src="$(cd "$1" && pwd)"
declare -A tree=([x86]="$(cd "$2" && pwd)" [x64]="$(cd "$3" && pwd)")
. "$src/scripts/env.sh"

check=signed
. "$src/tests/sdk/checks.sh"

# ca NAME: a self-signed CA in $work/NAME.pem, its key in $work/NAME.key.
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=PopMgr test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
export POPMGR_SIGN_PASSWORD="throw-away password"
if ! ca ca || ! ca other ||
   ! openssl req -newkey rsa:2048 -subj "/CN=PopMgr test signer" -passout env:POPMGR_SIGN_PASSWORD \
       -keyout "$work/signer.key" -out "$work/signer.csr" 2>/dev/null ||
   ! printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' >"$work/signer.ext" ||
   ! openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
       -days 2 -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null; then
  echo "signed: FAIL - openssl did not make the certificates"; exit 1
fi

sdk="$work/sdk"
if ! bash "$src/scripts/dist.sh" --x86 "${tree[x86]}" --x64 "${tree[x64]}" \
     --sign-cert "$work/signer.pem" --sign-key "$work/signer.key" "$sdk" >"$work/dist.log" 2>&1; then
  cat "$work/dist.log"; echo "signed: FAIL - dist.sh with signing"; exit 1
fi

for arch in x86 x64; do
  for exe in PopMgrSub.dll popmgr-peer.exe demo-host.exe; do
    f="$sdk/bin/$arch/$exe"
    if ! out="$(osslsigncode verify -CAfile "$work/ca.pem" -in "$f" 2>&1)"; then
      fail "bin/$arch/$exe does not verify against the signing CA: $(tail -n 3 <<<"$out")"
    elif osslsigncode verify -CAfile "$work/other.pem" -in "$f" >/dev/null 2>&1; then
      fail "bin/$arch/$exe verifies against another CA as well"
    else
      pass "bin/$arch/$exe signed by the team's certificate"
    fi
  done
  built="$(sha256sum "${tree[$arch]}/src/stub/PopMgrSub.dll" | cut -d' ' -f1)"
  signed="$(sha256sum "$sdk/bin/$arch/PopMgrSub.dll" | cut -d' ' -f1)"
  if [ "$built" != "$signed" ] &&
     grep -qxF "dist: bin/$arch/PopMgrSub.dll sha256 $built as built (reproducible), $signed signed" "$work/dist.log"; then
    pass "bin/$arch: the printout gives the built and the signed SHA-256"
  else
    grep 'sha256' "$work/dist.log"; fail "bin/$arch: the printout does not give $built as built and $signed signed"
  fi
  POPMGR_WINE_TIMEOUT=60 "$src/scripts/wine-run.sh" "${tree[$arch]}/tests/sdk/sdk_host.exe" load \
    "Z:$(tr / '\\' <<<"$sdk/bin/$arch/PopMgrSub.dll")" >"$work/load-$arch.out" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] && grep -q '^loaded' "$work/load-$arch.out"; then
    pass "bin/$arch: the signed DLL loads and runs GetPopMgr, InitStub, UninitStub under Wine"
  else
    cat "$work/load-$arch.out"; fail "bin/$arch: sdk_host load exited $rc"
  fi
done

# A wrong password fails the run and leaves no SDK, half-signed or not.
if POPMGR_SIGN_PASSWORD=wrong bash "$src/scripts/dist.sh" --x86 "${tree[x86]}" --x64 "${tree[x64]}" \
     --sign-cert "$work/signer.pem" --sign-key "$work/signer.key" "$work/wrong" >"$work/wrong.log" 2>&1 ||
   [ -e "$work/wrong" ] || ! grep -q 'signing bin/x86/PopMgrSub.dll failed' "$work/wrong.log"; then
  cat "$work/wrong.log"; fail "dist.sh with a wrong password"
else
  pass "a wrong password fails dist.sh and leaves no SDK"
fi

finish
