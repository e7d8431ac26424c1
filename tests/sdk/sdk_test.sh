#!/usr/bin/env bash
# What a host team does with the SDK, checked from outside the project:
#   sdk_test.sh install SOURCE_DIR BUILD_DIR [x86|x64]
#     cmake --install lays out exactly the SDK; the DLL is stripped with its
#     debug link and both import libraries are for the tree's architecture;
#     the examples project builds with MinGW through find_package
#     (-Wall -Wextra -Werror) and its hosts pass the demo beside the peer.
#   sdk_test.sh msvc SOURCE_DIR BUILD_DIR [x86|x64]
#     both headers build for Microsoft's ABI (clang, lld-link, the SDK's
#     PopMgrSub.lib) and a host of each runs under Wine; an ARM64 target is refused.
set -uo pipefail
what="$1"
src="$(cd "$2" && pwd)"
build="$(cd "$3" && pwd)"
arch="${4:-x86}"
. "$src/scripts/env.sh"
case "$arch" in
  x86) triplet=i686-w64-mingw32 processor=x86 pe_format=pei-i386 lib_format=pe-i386
       msvc_triple=i686-pc-windows-msvc machine=x86 dlltool_machine=i386
       exit_process=ExitProcess@4 kill_at=(-k) ;;
  x64) triplet=x86_64-w64-mingw32 processor=AMD64 pe_format=pei-x86-64 lib_format=pe-x86-64
       msvc_triple=x86_64-pc-windows-msvc machine=x64 dlltool_machine=i386:x86-64
       exit_process=ExitProcess kill_at=() ;;
  *) echo "sdk_test: unknown architecture '$arch'" >&2; exit 2 ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-sdk-test.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
sdk="$work/sdk"
failures=0
fail() { echo "sdk: FAIL - $*"; failures=$((failures + 1)); }
pass() { echo "sdk: ok - $*"; }

if ! cmake --install "$build" --prefix "$sdk" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "sdk: FAIL - cmake --install"
  exit 1
fi

case "$what" in
  install)
    expected="bin/PopMgrSub.dll
bin/PopMgrSub.dll.debug
bin/demo-host.exe
bin/popmgr-peer.exe
CHANGELOG.md
examples/c_host.c
examples/CMakeLists.txt
examples/demo_host.cpp
include/PopMgr/IPopMgr.h
include/PopMgr/IPopMgrC.h
include/PopMgr/PopMgrVersion.h
lib/cmake/PopMgrSub/PopMgrSubConfig.cmake
lib/cmake/PopMgrSub/PopMgrSubConfigVersion.cmake
lib/libPopMgrSub.dll.a
lib/PopMgrSub.def
lib/PopMgrSub.lib
proto/popinteract.proto"
    got="$(cd "$sdk" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort -f)"
    want="$(LC_ALL=C sort -f <<<"$expected")"
    if [ "$got" = "$want" ]; then pass "install layout"; else
      fail "install layout differs:"; diff <(echo "$want") <(echo "$got"); fi

    sections="$("$triplet-objdump" -h "$sdk/bin/PopMgrSub.dll")"
    if grep -q ' \.debug_' <<<"$sections" || grep -q ' \.symtab' <<<"$sections"; then
      fail "PopMgrSub.dll carries debug sections"
    elif ! grep -q '\.gnu_debuglink' <<<"$sections" ||
         ! grep -q -a -F 'PopMgrSub.dll.debug' "$sdk/bin/PopMgrSub.dll"; then
      fail "PopMgrSub.dll has no debug link to PopMgrSub.dll.debug"
    elif ! "$triplet-objdump" -h "$sdk/bin/PopMgrSub.dll.debug" | grep -q ' \.debug_info'; then
      fail "PopMgrSub.dll.debug has no debug information"
    else
      pass "stripped DLL, debug information in PopMgrSub.dll.debug"
    fi

    if "$triplet-objdump" -f "$sdk/bin/PopMgrSub.dll" | grep -q "file format $pe_format\$" &&
       "$triplet-objdump" -f "$sdk/lib/libPopMgrSub.dll.a" | grep "file format" | grep -qv "$lib_format\$"; then
      fail "libPopMgrSub.dll.a holds members of another architecture than $lib_format"
    elif "$triplet-objdump" -f "$sdk/bin/PopMgrSub.dll" | grep -q "file format $pe_format\$"; then
      pass "PopMgrSub.dll and libPopMgrSub.dll.a are $pe_format"
    else
      fail "PopMgrSub.dll is not $pe_format"
    fi

    # The version resource carries the header's version and the build's maker.
    utf16() {  # a grep -P pattern of the text in UTF-16LE
      local t="$1" out="" c i
      for ((i = 0; i < ${#t}; i++)); do
        c="${t:i:1}"
        [[ "$c" =~ [A-Za-z0-9] ]] || c="\\$c"
        out+="$c\\x00"
      done
      printf '%s' "$out"
    }
    version="$(sed -n 's/^#define POPMGR_VERSION_\(MAJOR\|MINOR\|PATCH\|BUILD\) \([0-9]*\)$/\2/p' \
               "$sdk/include/PopMgr/PopMgrVersion.h" | paste -sd.)"
    company="$(sed -n 's/^set(POPMGR_COMPANY "\(.*\)")$/\1/p' "$src/CMakeLists.txt")"
    resource_ok=0
    for text in "FileVersion" "$version" "CompanyName" "$company" "LegalCopyright"; do
      LC_ALL=C grep -q -a -P "$(utf16 "$text")" "$sdk/bin/PopMgrSub.dll" || { resource_ok=1; fail "version resource lacks '$text'"; }
    done
    [ "$resource_ok" -ne 0 ] || [ -z "$company" ] || pass "version resource: $version, $company"

    # A host team's own MinGW toolchain file: nothing of this project's.
    cat >"$work/mingw.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
TOOLCHAIN
    if cmake -S "$sdk/examples" -B "$work/examples" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
         -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
         >"$work/examples.log" 2>&1 &&
       cmake --build "$work/examples" >>"$work/examples.log" 2>&1; then
      pass "examples built through find_package(PopMgrSub) with -Wall -Wextra -Werror"
      for exe in demo-host demo-host-linked c-host; do
        imports="$("$triplet-objdump" -p "$work/examples/$exe.exe" | sed -n 's/^\s*DLL Name: //p')"
        if grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports"; then
          fail "$exe.exe needs a MinGW runtime DLL: $(tr '\n' ' ' <<<"$imports")"
        fi
      done
      grep -q -i 'PopMgrSub.dll' <("$triplet-objdump" -p "$work/examples/demo-host-linked.exe") ||
        fail "demo-host-linked.exe does not import PopMgrSub.dll"
      for exe in demo-host-linked c-host; do
        if bash "$src/scripts/demo.sh" --host "$work/examples/$exe.exe" "$sdk" >"$work/$exe.demo" 2>&1; then
          pass "$exe beside the peer: $(tail -n 1 "$work/$exe.demo")"
        else
          cat "$work/$exe.demo"
          fail "$exe beside the peer"
        fi
      done
    else
      cat "$work/examples.log"
      fail "the examples project did not build against the installed SDK"
    fi
    ;;
  msvc)
    clang="$(command -v clang-14 || command -v clang)"
    lld="$(command -v lld-link-14 || command -v lld-link)"
    dlltool="$(command -v llvm-dlltool-14 || command -v llvm-dlltool)"
    printf 'LIBRARY kernel32.dll\nEXPORTS\n  %s\n' "$exit_process" >"$work/kernel32-min.def"
    "$dlltool" -m "$dlltool_machine" "${kill_at[@]}" -d "$work/kernel32-min.def" -l "$work/kernel32-min.lib" ||
      fail "kernel32-min.lib"
    mkdir -p "$work/run"
    cp "$sdk/bin/PopMgrSub.dll" "$work/run/"
    # The C header's host of tests/e2e, here against the installed SDK, and a C++ client.
    for host in e2e/msvc_host.c sdk/msvc_cpp_host.cpp; do
      name="$(basename "${host%.*}")"
      flags=(--target="$msvc_triple" -O1 -Wall -Wextra -Werror -I "$sdk/include")
      [ "${host##*.}" = cpp ] && flags+=(-x c++ -std=c++17 -fno-exceptions -fno-rtti)
      if "$clang" "${flags[@]}" -c "$src/tests/$host" -o "$work/$name.obj" &&
         "$lld" /nologo /machine:"$machine" /subsystem:console /entry:mainCRTStartup /nodefaultlib \
           "$work/$name.obj" "$sdk/lib/PopMgrSub.lib" "$work/kernel32-min.lib" /out:"$work/run/$name.exe"; then
        "$src/scripts/wine-run.sh" "$work/run/$name.exe"
        rc=$?
        if [ "$rc" -eq 0 ]; then pass "$name (Microsoft ABI) ran"; else fail "$name exited $rc"; fi
      else
        fail "$name did not build for Microsoft's ABI"
      fi
    done
    # Both headers refuse a target the DLL is not built for, with a message.
    for header in IPopMgr.h IPopMgrC.h; do
      lang=c
      [ "$header" = IPopMgr.h ] && lang=c++
      out="$(echo "#include \"PopMgr/$header\"" |
             "$clang" --target=aarch64-pc-windows-msvc -fsyntax-only -x "$lang" -I "$sdk/include" - 2>&1)"
      if [ $? -ne 0 ] && grep -q 'built for x86 and x86-64' <<<"$out"; then
        pass "$header refuses an ARM64 target"
      else
        fail "$header accepted an ARM64 target: $out"
      fi
    done
    ;;
  *)
    echo "usage: $0 install|msvc SOURCE_DIR BUILD_DIR [x86|x64]" >&2
    exit 2
    ;;
esac

if [ "$failures" -eq 0 ]; then echo "sdk: $what PASS"; exit 0; fi
echo "sdk: $what FAIL ($failures)"
exit 1
