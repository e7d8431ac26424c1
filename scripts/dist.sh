#!/usr/bin/env bash
# Lays out the SDK for host developers, x86 and x64 in one folder: cmake
# --install of the 32-bit and of the 64-bit Windows tree into the same prefix
# (bin/x86, bin/x64, lib/x86, lib/x64; one include/, lib/cmake, proto/,
# examples/, cmake/, bin/run-host-with-peer.sh, README.md, CHANGELOG.md, LICENSE,
# THIRD-PARTY-NOTICES, NETWORK.md, PROTOCOL.md, TESTING-HOSTS.md).
#   dist.sh [--x86 BUILD_DIR] [--x64 BUILD_DIR] [--pdb] [SIGNING] [DIST_DIR]
#     (defaults: build/windows, build/windows-x64, dist/sdk)
# --pdb adds bin/ARCH/clang/: the same library built by clang and lld, with
# the PopMgrSub.pdb that Visual Studio and WinDbg read, from the trees of the
# windows-clang and windows-x64-clang presets (--x86-clang, --x64-clang
# BUILD_DIR name others and imply --pdb).
# SIGNING signs both DLLs, peers and demo hosts (osslsigncode, SHA-256):
#   --sign-cert CERT.pem --sign-key KEY.pem | --sign-pkcs12 FILE.p12
#   --sign-pass-file FILE    the key's password (or POPMGR_SIGN_PASSWORD; never an argument)
#   --sign-timestamp URL     an RFC 3161 time-stamp server (none by default: no network)
# DIST_DIR is replaced only when it is absent, empty or an earlier SDK layout.
# Then checks that each DLL exports GetPopMgr undecorated, imports only system
# DLLs and is of its architecture, and prints the DLLs' SHA-256 (signed:
# the build's bytes, which reproducible.sh reproduces, and the signed file's)
# and the lines releases.sha256 gets for a release. It refuses a build whose
# version differs between the header, CHANGELOG.md and the images, or whose
# DLL differs from the release of its version that releases.sha256 records.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
declare -A build=([x86]="$root/build/windows" [x64]="$root/build/windows-x64")
declare -A clang_build=([x86]="$root/build/windows-clang" [x64]="$root/build/windows-x64-clang")
declare -A preset=([x86]=windows [x64]=windows-x64)
declare -A triplet=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A pe_format=([x86]=pei-i386 [x64]=pei-x86-64)
dist=""
pdb=0
sign_cert="" sign_key="" sign_pkcs12="" sign_pass_file="" sign_timestamp=""
while [ $# -gt 0 ]; do
  case "$1" in
    --x86|--x64)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "dist: $1 needs a build folder" >&2; exit 2; fi
      build[${1#--}]="$2"; shift 2 ;;
    --x86-clang|--x64-clang)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "dist: $1 needs a build folder" >&2; exit 2; fi
      arch="${1#--}"
      clang_build[${arch%-clang}]="$2"; pdb=1; shift 2 ;;
    --pdb) pdb=1; shift ;;
    --sign-cert|--sign-key|--sign-pkcs12|--sign-pass-file|--sign-timestamp)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "dist: $1 needs a value" >&2; exit 2; fi
      option="${1#--}"
      printf -v "${option//-/_}" '%s' "$2"; shift 2 ;;
    -*) echo "dist: unknown option '$1'" >&2; exit 2 ;;
    *)
      if [ -n "$dist" ]; then echo "dist: one folder only ('$dist', '$1')" >&2; exit 2; fi
      dist="$1"; shift ;;
  esac
done
dist="${dist:-$root/dist/sdk}"
archs=(x86 x64)

signing=0
if [ -n "$sign_cert$sign_key$sign_pkcs12$sign_pass_file$sign_timestamp" ]; then
  signing=1
  if [ -n "$sign_pkcs12" ]; then
    [ -z "$sign_cert$sign_key" ] || { echo "dist: --sign-pkcs12 or --sign-cert with --sign-key, not both" >&2; exit 2; }
    sign_with=(-pkcs12 "$sign_pkcs12")
  elif [ -n "$sign_cert" ] && [ -n "$sign_key" ]; then
    sign_with=(-certs "$sign_cert" -key "$sign_key")
  else
    echo "dist: signing needs --sign-cert with --sign-key, or --sign-pkcs12" >&2; exit 2
  fi
  for f in "$sign_cert" "$sign_key" "$sign_pkcs12" "$sign_pass_file"; do
    [ -z "$f" ] || [ -r "$f" ] || { echo "dist: cannot read $f" >&2; exit 1; }
  done
  command -v osslsigncode >/dev/null || { echo "dist: signing needs osslsigncode (scripts/setup.sh installs it)" >&2; exit 1; }
  [ -z "$sign_timestamp" ] || sign_with+=(-ts "$sign_timestamp")
fi

# What an SDK layout may hold at its top; anything else is not ours to delete.
sdk_entries='^(bin|cmake|include|lib|proto|examples|README\.md|CHANGELOG\.md|LICENSE|THIRD-PARTY-NOTICES|NETWORK\.md|PROTOCOL\.md|TESTING-HOSTS\.md)$'
if [ -e "$dist" ]; then
  if [ ! -d "$dist" ]; then
    echo "dist: $dist exists and is not a folder; not touching it" >&2
    exit 1
  fi
  if [ -n "$(ls -A "$dist")" ]; then
    # This layout (bin/x86, bin/x64) or the earlier 32-bit one (bin/PopMgrSub.dll).
    if ! compgen -G "$dist/bin/*/PopMgrSub.dll" >/dev/null && [ ! -f "$dist/bin/PopMgrSub.dll" ] ||
       [ ! -f "$dist/include/PopMgr/IPopMgr.h" ]; then
      echo "dist: $dist is not empty and holds no earlier SDK (bin/x86/PopMgrSub.dll, include/PopMgr/IPopMgr.h); not deleting it" >&2
      exit 1
    fi
    while IFS= read -r entry; do
      if ! grep -Eq "$sdk_entries" <<<"$entry"; then
        echo "dist: $dist holds '$entry', which is not part of an SDK; not deleting it" >&2
        exit 1
      fi
    done < <(ls -A "$dist")
  fi
fi

for arch in "${archs[@]}"; do
  b="${build[$arch]}"
  need=("$b/src/stub/PopMgrSub.dll" "$b/src/stub/PopMgrSub.dll.debug" "$b/src/stub/libPopMgrSub.dll.a"
        "$b/src/stub/PopMgrSub.lib" "$b/tools/peer/popmgr-peer.exe"
        "$b/tools/demo/demo-host.exe" "$b/cmake_install.cmake")
  for f in "${need[@]}"; do
    [ -f "$f" ] || { echo "dist: $f is missing; build the ${preset[$arch]} preset first" >&2; exit 1; }
  done
  # Each tree installs into the folder of its own architecture: a swapped pair
  # would leave one out.
  if ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*/toolchain-${triplet[$arch]%%-*}-mingw\.cmake$" "$b/CMakeCache.txt"; then
    echo "dist: $b is not a ${preset[$arch]} tree (its toolchain is not ${triplet[$arch]})" >&2
    exit 1
  fi
  [ "$pdb" -eq 1 ] || continue
  b="${clang_build[$arch]}"
  for f in "$b/src/stub/PopMgrSub.dll" "$b/src/stub/PopMgrSub.pdb"; do
    [ -f "$f" ] || { echo "dist: $f is missing; build the ${preset[$arch]}-clang preset first" >&2; exit 1; }
  done
  if ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*/toolchain-${triplet[$arch]%%-*}-mingw-clang\.cmake$" "$b/CMakeCache.txt"; then
    echo "dist: $b is not a ${preset[$arch]}-clang tree (its toolchain is not clang's for ${triplet[$arch]})" >&2
    exit 1
  fi
done

rm -rf -- "$dist"
for arch in "${archs[@]}"; do
  cmake --install "${build[$arch]}" --prefix "$dist" >/dev/null
done
# The DLLs to check and sign: GCC's, and clang's beside their PDBs.
dlls=(PopMgrSub.dll)
if [ "$pdb" -eq 1 ]; then
  dlls+=(clang/PopMgrSub.dll)
  for arch in "${archs[@]}"; do
    mkdir -p "$dist/bin/$arch/clang"
    cp "${clang_build[$arch]}/src/stub/PopMgrSub.dll" "${clang_build[$arch]}/src/stub/PopMgrSub.pdb" \
      "$dist/bin/$arch/clang/"
  done
fi

# One version everywhere, and no DLL with other bytes than the release of
# its version that releases.sha256 records.
for arch in "${archs[@]}"; do
  if ! out="$("${PYTHON:-python3}" "$here/version_check.py" --source "$root" --arch "$arch" \
              "$dist/bin/$arch/PopMgrSub.dll" "$dist/bin/$arch/popmgr-peer.exe" "$dist/bin/$arch/demo-host.exe" 2>&1)"; then
    rm -rf -- "$dist"
    echo "$out" >&2
    echo "dist: the $arch build cannot be laid out under its version" >&2
    exit 1
  fi
done
version="$("${PYTHON:-python3}" "$here/version_check.py" --source "$root" --print)"
declare -A built_sha
for arch in "${archs[@]}"; do
  for dll in "${dlls[@]}"; do
    built_sha[$arch/$dll]="$(sha256sum "$dist/bin/$arch/$dll" | cut -d' ' -f1)"
  done
done

# The password reaches osslsigncode in a file of its own, never on a command line.
if [ "$signing" -eq 1 ]; then
  pass_file="$sign_pass_file"
  if [ -z "$pass_file" ] && [ -n "${POPMGR_SIGN_PASSWORD+set}" ]; then
    pass_file="$(umask 077 && mktemp "${TMPDIR:-/tmp}/popmgr-sign.XXXXXX")"
    trap 'rm -f -- "$pass_file"' EXIT
    printf '%s' "$POPMGR_SIGN_PASSWORD" >"$pass_file"
  fi
  [ -z "$pass_file" ] || sign_with+=(-readpass "$pass_file")
  for arch in "${archs[@]}"; do
    for exe in "${dlls[@]}" popmgr-peer.exe demo-host.exe; do
      f="$dist/bin/$arch/$exe"
      if ! out="$(osslsigncode sign "${sign_with[@]}" -h sha256 -n PopMgrSub -in "$f" -out "$f.signed" 2>&1)"; then
        rm -rf -- "$dist"  # no half-signed SDK
        echo "dist: signing bin/$arch/$exe failed: $out" >&2
        exit 1
      fi
      mv -- "$f.signed" "$f"
    done
  done
fi

# The export, the imports and the architecture of each DLL.
system='^(kernel32|user32|advapi32|shell32|shlwapi|version|ole32|oleaut32|msvcrt|wininet|urlmon|iphlpapi|netapi32|ws2_32|gdi32|ntdll)\.dll$'
for arch in "${archs[@]}"; do
  for file in "${dlls[@]}"; do
    dll="$dist/bin/$arch/$file"
    dump="$("${triplet[$arch]}-objdump" -p "$dll")"
    if ! grep -q "file format ${pe_format[$arch]}\$" <<<"$dump"; then
      echo "dist: bin/$arch/$file is not ${pe_format[$arch]}" >&2
      exit 1
    fi
    exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p')"
    if [ "$exports" != "GetPopMgr" ]; then
      echo "dist: bin/$arch/$file exports '$exports', expected only GetPopMgr" >&2
      exit 1
    fi
    while read -r name; do
      if ! grep -Eqi "$system" <<<"$name"; then
        echo "dist: bin/$arch/$file imports $name, which is not a system DLL" >&2
        exit 1
      fi
    done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
  done
done

echo "dist: $dist"
(cd "$dist" && find . -type f | LC_ALL=C sort | sed 's/^\.\//  /')
for arch in "${archs[@]}"; do
  for dll in "${dlls[@]}"; do
    sha="$(sha256sum "$dist/bin/$arch/$dll" | cut -d' ' -f1)"
    if [ "$signing" -eq 1 ]; then
      echo "dist: bin/$arch/$dll sha256 ${built_sha[$arch/$dll]} as built (reproducible), $sha signed"
    else
      echo "dist: bin/$arch/$dll sha256 $sha"
    fi
  done
done
# What releases.sha256 gets when this SDK is released.
for arch in "${archs[@]}"; do
  echo "dist: release record: $version $arch ${built_sha[$arch/PopMgrSub.dll]}"
done
