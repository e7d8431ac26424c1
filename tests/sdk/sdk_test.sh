#!/usr/bin/env bash
# What a host team does with the SDK, checked from outside the project:
#   sdk_test.sh install SOURCE_DIR BUILD_DIR x86|x64
#     cmake --install of one tree lays out exactly its architecture's part of
#     the SDK; the DLL is stripped with its debug link and both import
#     libraries are for the tree's architecture; the examples project builds
#     with MinGW through find_package (-Wall -Wextra -pedantic -Werror) and its hosts
#     pass the demo beside the peer.
#   sdk_test.sh msvc SOURCE_DIR BUILD_DIR x86|x64
#     both headers build for Microsoft's ABI (clang, lld-link, the SDK's
#     PopMgrSub.lib) and a host of each runs under Wine beside the peer of its
#     architecture; an ARM64 target is refused.
#   sdk_test.sh strict SOURCE_DIR BUILD_DIR x86|x64
#     both headers, and a host's callbacks declared with their macros, compile
#     under -Wall -Wextra -pedantic -Werror in every C and C++ standard, with
#     MinGW (alone and after <windows.h> with each of its switches) and clang
#     for Microsoft's ABI; on x86 a client table refuses a function without
#     POPMGR_C_THISCALL; neither compiler lets a host delete the stub.
#   sdk_test.sh dist SOURCE_DIR X86_BUILD_DIR X64_BUILD_DIR
#     scripts/dist.sh lays out exactly the SDK of both architectures, whose
#     documents name only what it holds, each DLL stripped and the tree's
#     bytes; find_package(PopMgrSub) gives a MinGW and a clang (Microsoft's
#     ABI) project of each architecture its own DLL and
#     import library and refuses ARM64 and Linux with a message; the examples
#     build with MinGW for both and pass the demo beside the peer of each.
set -uo pipefail
what="$1"
src="$(cd "$2" && pwd)"
build="$(cd "$3" && pwd)"
arch="${4:-x86}"
. "$src/scripts/env.sh"
# arch_vars ARCH: the names the tools give the architecture.
arch_vars() {
  case "$1" in
    x86) triplet=i686-w64-mingw32 processor=x86 pe_format=pei-i386 lib_format=pe-i386
         msvc_triple=i686-pc-windows-msvc machine=x86 dlltool_machine=i386
         exit_process=ExitProcess@4 kill_at=(-k) ;;
    x64) triplet=x86_64-w64-mingw32 processor=AMD64 pe_format=pei-x86-64 lib_format=pe-x86-64
         msvc_triple=x86_64-pc-windows-msvc machine=x64 dlltool_machine=i386:x86-64
         exit_process=ExitProcess kill_at=() ;;
    *) echo "sdk_test: unknown architecture '$1'" >&2; exit 2 ;;
  esac
}
[ "$what" = dist ] || arch_vars "$arch"

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-sdk-test.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
sdk="$work/sdk"
failures=0
fail() { echo "sdk: FAIL - $*"; failures=$((failures + 1)); }
pass() { echo "sdk: ok - $*"; }

# The DLL's debug file: GCC's, or the PDB of a tree built by clang.
debug_file=PopMgrSub.dll.debug
[ ! -f "$build/src/stub/PopMgrSub.pdb" ] || debug_file=PopMgrSub.pdb

# expect_layout ARCH...: the SDK holds exactly the files of these architectures.
expect_layout() {
  local expected="bin/symbolize
README.md
CHANGELOG.md
LICENSE
NETWORK.md
THIRD-PARTY-NOTICES
PROTOCOL.md
TESTING-HOSTS.md
bin/run-host-with-peer.sh
cmake/toolchain-mingw.cmake
cmake/toolchain-x64.cmake
cmake/toolchain-x86.cmake
examples/c_host.c
examples/CMakeLists.txt
examples/demo_host.cpp
include/PopMgr/IPopMgr.h
include/PopMgr/IPopMgrC.h
include/PopMgr/PopMgrVersion.h
lib/cmake/PopMgrSub/PopMgrSubConfig.cmake
lib/cmake/PopMgrSub/PopMgrSubConfigVersion.cmake
proto/popinteract.proto" a got want
  for a in "$@"; do
    expected+="
bin/$a/PopMgrSub.dll
bin/$a/$debug_file
bin/$a/demo-host.exe
bin/$a/popmgr-peer.exe
lib/$a/libPopMgrSub.dll.a
lib/$a/PopMgrSub.def
lib/$a/PopMgrSub.lib"
  done
  got="$(cd "$sdk" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort -f)"
  want="$(LC_ALL=C sort -f <<<"$expected")"
  if [ "$got" = "$want" ]; then pass "layout of $*"; else
    fail "layout of $* differs:"; diff <(echo "$want") <(echo "$got"); fi
}

# check_dll ARCH: the SDK's DLL of ARCH is stripped with its debug link, it and
# its import libraries are of ARCH, and it carries the version resource.
check_dll() {
  arch_vars "$1"
  local bin="$sdk/bin/$1" lib="$sdk/lib/$1" sections
  sections="$("$triplet-objdump" -h "$bin/PopMgrSub.dll")"
  if grep -q ' \.debug_' <<<"$sections" || grep -q ' \.symtab' <<<"$sections"; then
    fail "bin/$1/PopMgrSub.dll carries debug sections"
  elif [ "$debug_file" = PopMgrSub.pdb ]; then
    # (The PDB's name, GUID and age in the DLL: sdk_symbolize_fault.)
    if grep -q -a -F 'PopMgrSub.pdb' "$bin/PopMgrSub.dll" &&
       "$(command -v llvm-pdbutil-14 || echo llvm-pdbutil)" dump -summary "$bin/PopMgrSub.pdb" |
         grep -q 'Has Debug Info: true'; then
      pass "bin/$1: DLL without DWARF, debug information in the PopMgrSub.pdb it names"
    else
      fail "bin/$1/PopMgrSub.dll names no PopMgrSub.pdb, or the PDB holds no debug information"
    fi
  elif ! grep -q '\.gnu_debuglink' <<<"$sections" ||
       ! grep -q -a -F 'PopMgrSub.dll.debug' "$bin/PopMgrSub.dll"; then
    fail "bin/$1/PopMgrSub.dll has no debug link to PopMgrSub.dll.debug"
  elif ! "$triplet-objdump" -h "$bin/PopMgrSub.dll.debug" | grep -q ' \.debug_info'; then
    fail "bin/$1/PopMgrSub.dll.debug has no debug information"
  else
    pass "bin/$1: stripped DLL, debug information in PopMgrSub.dll.debug"
  fi

  # Every member of both import libraries is of ARCH (pe- objects, the
  # short-import members pei-).
  local implib formats format_ok=0
  "$triplet-objdump" -f "$bin/PopMgrSub.dll" | grep -q "file format $pe_format\$" ||
    { format_ok=1; fail "bin/$1/PopMgrSub.dll is not $pe_format"; }
  for implib in libPopMgrSub.dll.a PopMgrSub.lib; do
    formats="$("$triplet-objdump" -f "$lib/$implib" 2>&1 | sed -n 's/.*file format //p' | sort -u)"
    if [ -z "$formats" ] || grep -qvx -- "pei\{0,1\}-${lib_format#pe-}" <<<"$formats"; then
      format_ok=1
      fail "lib/$1/$implib is not all $lib_format: $(tr '\n' ' ' <<<"$formats")"
    fi
  done
  [ "$format_ok" -ne 0 ] || pass "bin/$1/PopMgrSub.dll is $pe_format, lib/$1's import libraries $lib_format"

  # The version resource carries the header's version and the build's maker.
  local version company text resource_ok=0
  version="$(sed -n 's/^#define POPMGR_VERSION_\(MAJOR\|MINOR\|PATCH\|BUILD\) \([0-9]*\)$/\2/p' \
             "$sdk/include/PopMgr/PopMgrVersion.h" | paste -sd.)"
  company="$(sed -n 's/^set(POPMGR_COMPANY "\(.*\)")$/\1/p' "$src/CMakeLists.txt")"
  for text in "FileVersion" "$version" "CompanyName" "$company" "LegalCopyright"; do
    LC_ALL=C grep -q -a -P "$(utf16 "$text")" "$bin/PopMgrSub.dll" || { resource_ok=1; fail "bin/$1: version resource lacks '$text'"; }
  done
  [ "$resource_ok" -ne 0 ] || [ -z "$company" ] || pass "bin/$1: version resource $version, $company"
}
utf16() {  # a grep -P pattern of the text in UTF-16LE
  local t="$1" out="" c i
  for ((i = 0; i < ${#t}; i++)); do
    c="${t:i:1}"
    [[ "$c" =~ [A-Za-z0-9] ]] || c="\\$c"
    out+="$c\\x00"
  done
  printf '%s' "$out"
}

# examples ARCH TREE: the SDK's examples project built with its MinGW toolchain
# file for ARCH through find_package, its hosts static in the runtimes, run
# beside the peer and through the runner (TREE: the Windows tree of ARCH).
examples() {
  local out="$work/examples-$1" exe imports
  arch_vars "$1"
  if cmake -S "$sdk/examples" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$sdk/cmake/toolchain-$1.cmake" \
       -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic -Werror" \
       >"$out.log" 2>&1 &&
     cmake --build "$out" >>"$out.log" 2>&1; then
    pass "$1: examples built with cmake/toolchain-$1.cmake through find_package(PopMgrSub) with -Wall -Wextra -pedantic -Werror"
    for exe in demo-host demo-host-linked c-host; do
      imports="$("$triplet-objdump" -p "$out/$exe.exe" | sed -n 's/^\s*DLL Name: //p')"
      if grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports"; then
        fail "$1: $exe.exe needs a MinGW runtime DLL: $(tr '\n' ' ' <<<"$imports")"
      fi
      "$triplet-objdump" -f "$out/$exe.exe" | grep -q "file format $pe_format\$" || fail "$1: $exe.exe is not $pe_format"
    done
    cmp -s "$out/PopMgrSub.dll" "$sdk/bin/$1/PopMgrSub.dll" || fail "$1: the build did not copy bin/$1/PopMgrSub.dll beside the hosts"
    grep -q -i 'PopMgrSub.dll' <("$triplet-objdump" -p "$out/demo-host-linked.exe") ||
      fail "$1: demo-host-linked.exe does not import PopMgrSub.dll"
    for exe in demo-host-linked c-host; do
      if bash "$src/scripts/demo.sh" --host "$out/$exe.exe" "$sdk" >"$out-$exe.demo" 2>&1; then
        pass "$1: $exe beside the peer: $(tail -n 1 "$out-$exe.demo")"
      else
        cat "$out-$exe.demo"
        fail "$1: $exe beside the peer"
      fi
    done
    runner "$1" "$out" "$2"
  else
    cat "$out.log"
    fail "$1: the examples project did not build against the installed SDK"
  fi
}

# runner_case ARCH DIR NAME WANT ARGS...: bin/run-host-with-peer.sh ARGS run in
# DIR without a display gives exit WANT; its output in $work/runner-ARCH-NAME.log.
runner_case() {
  local arch="$1" dir="$2" name="$3" want="$4" log="$work/runner-$1-$3.log" rc
  shift 4
  (unset DISPLAY WAYLAND_DISPLAY; cd "$dir" && timeout 400 bash "$sdk/bin/run-host-with-peer.sh" "$@") >"$log" 2>&1
  rc=$?
  if [ "$rc" -eq "$want" ]; then pass "$arch: runner, $name: exit $want"; return 0; fi
  cat "$log"
  fail "$arch: runner, $name: exit $rc, expected $want"
  return 1
}
# runner ARCH OUT TREE: the runner with the hosts built in OUT, one case per
# exit code; TREE's frame_sender.exe sends a malformed frame as a host.
runner() {
  local arch="$1" out="$2" tree="$3" kind=win32
  local prefix="$work/runner-prefix-$1" nonull="$work/runner-nonull-$1" logs="$work/runner-$1"
  local answer=(--peer-arg --hello-event --peer-arg 7 --peer-arg --echo-events)
  [ "$arch" = x64 ] && kind=win64
  "$src/scripts/wine-prefix.sh" create "$prefix" "$kind" >/dev/null &&
    "$src/scripts/wine-prefix.sh" create "$nonull" "$kind" >/dev/null || { fail "$arch: no Wine prefix for the runner"; return; }
  # As a first run on a machine without a display nor the null driver.
  sed -i '/"Graphics"="null"/d' "$nonull/user.reg"
  mkdir -p "$work/runner-tmp-$arch"
  TMPDIR="$work/runner-tmp-$arch" runner_case "$arch" "$out" "demo host in a private prefix" 0 "${answer[@]}" \
    --peer-log "$logs.jsonl" ./demo-host-linked.exe &&
    { [ "$(grep -c '"dir":"in","route":0,"type":1,' "$logs.jsonl")" -eq 2 ] ||
      fail "$arch: runner: the peer's log lacks the demo host's two Register frames"; }
  [ -z "$(ls -A "$work/runner-tmp-$arch")" ] ||
    fail "$arch: runner: a private prefix's run left $(ls -A "$work/runner-tmp-$arch" | tr '\n' ' ')in TMPDIR"
  # A client whose table points nowhere: the DLL faults calling it. The
  # given prefix has the crash dialog on, as Wine makes prefixes.
  cp "$tree/tests/sdk/sdk_host.exe" "$out/"
  runner_case "$arch" "$out" "host crash" 6 --prefix "$prefix" ./sdk_host.exe crash PopMgrSub.dll &&
    { grep -q 'the host crashed: exception 0xc0000005 (exit [0-9]*): Unhandled page fault' "$logs-host crash.log" &&
        grep -q '^Backtrace:' "$logs-host crash.log" && grep -q ' in popmgrsub (+0x' "$logs-host crash.log" &&
        ! grep -q 'run-host-with-peer: ok' "$logs-host crash.log" ||
        { cat "$logs-host crash.log"; fail "$arch: runner: the crash's code or backtrace is not shown"; }; }
  # Callbacks that throw, as the headers say: an exception of Microsoft's
  # run-time library (both architectures) or of MinGW's on x64 fails the
  # callback and its operation; on x86 MinGW's ends the host (std::terminate).
  local kind want
  for kind in msvc cpp; do
    want=0
    [ "$arch$kind" = x86cpp ] && want=1
    runner_case "$arch" "$out" "$kind callbacks that throw" "$want" --prefix "$prefix" "${answer[@]}" \
      ./sdk_host.exe throw "$kind" PopMgrSub.dll || continue
    if [ "$want" -eq 1 ]; then
      # With clang's DLL the host ends the same way (exit 3), without the
      # terminate message that GCC's prints.
      { [ "$debug_file" = PopMgrSub.pdb ] ||
        grep -q "terminate called after throwing an instance of 'std::runtime_error'" "$logs-$kind callbacks that throw.log"; } &&
        grep -q 'the host exited 3$' "$logs-$kind callbacks that throw.log" ||
        { cat "$logs-$kind callbacks that throw.log"; fail "$arch: $kind callbacks: not ended by std::terminate"; }
    elif [ "$(tr -d '\r' <"$logs-$kind callbacks that throw.log" | grep -E '^(register|hello|post|events|host caught)' |
              tr '\n' ' ')" != "register-throwing-id=0 register=1 hello=1 post=1 events=7,9 data=1 " ]; then
      cat "$logs-$kind callbacks that throw.log"
      fail "$arch: $kind callbacks: a throwing GetId must fail RegisterClient and a throwing OnEvent skip its OnEventData only"
    fi
  done
  runner_case "$arch" "$out" "c host in a given prefix" 0 --prefix "$prefix" "${answer[@]}" ./c-host.exe
  runner_case "$arch" "$out" "host exit code" 1 --prefix "$prefix" --peer-arg --silent ./c-host.exe &&
    { grep -q 'the host exited 3$' "$logs-host exit code.log" || fail "$arch: runner: the host's code is not named"; }
  runner_case "$arch" "$out" "malformed frame" 3 --prefix "$prefix" "$tree/tests/sdk/frame_sender.exe" s1 3 18 &&
    { grep -q 'the peer exited 4 (malformed frames)$' "$logs-malformed frame.log" ||
      fail "$arch: runner: the peer's code is not named"; }
  runner_case "$arch" "$out" "host time-out" 4 --prefix "$prefix" --timeout 2 --peer-arg --silent ./c-host.exe
  runner_case "$arch" "$out" "no null driver" 5 --prefix "$nonull" ./c-host.exe &&
    { grep -q "the popup manager's window could not be made" "$logs-no null driver.log" ||
      fail "$arch: runner: the peer's failure is not shown"; }
  runner_case "$arch" "$out" "no host" 2 --prefix "$prefix"
  "$src/scripts/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1
  "$src/scripts/wine-prefix.sh" destroy "$nonull" >/dev/null 2>&1
}

# probe NAME CMAKE-ARGS...: configures a project that finds PopMgrSub and prints
# what it got ("probe: ARCH DLL IMPLIB") into $work/probe-NAME.log; rc is cmake's.
probe() {
  local name="$1"
  shift
  mkdir -p "$work/probe"
  cat >"$work/probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.16)
project(probe C CXX)
find_package(PopMgrSub CONFIG REQUIRED)
get_target_property(implib PopMgrSub::PopMgrSub IMPORTED_IMPLIB)
message(STATUS "probe: ${PopMgrSub_ARCH} ${PopMgrSub_DLL} ${implib}")
PROBE
  cmake -S "$work/probe" -B "$work/probe-$name" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "$@" >"$work/probe-$name.log" 2>&1
  rc=$?
}
# clang_toolchain TRIPLE PROCESSOR FILE: clang for Microsoft's ABI; without a
# C runtime here, the compiler checks stop at a static library.
clang_toolchain() {
  cat >"$3" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $2)
set(CMAKE_C_COMPILER $clang)
set(CMAKE_CXX_COMPILER $clangxx)
set(CMAKE_C_COMPILER_TARGET $1)
set(CMAKE_CXX_COMPILER_TARGET $1)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
TOOLCHAIN
}
clang="$(command -v clang-14 || command -v clang)"
clangxx="$(command -v clang++-14 || command -v clang++)"

case "$what" in
  install)
    if ! cmake --install "$build" --prefix "$sdk" >"$work/install.log" 2>&1; then
      cat "$work/install.log"
      echo "sdk: FAIL - cmake --install"
      exit 1
    fi
    expect_layout "$arch"
    check_dll "$arch"
    examples "$arch" "$build"
    ;;
  dist)
    x64_build="$(cd "${4:?sdk_test.sh dist SOURCE_DIR X86_BUILD_DIR X64_BUILD_DIR}" && pwd)"
    if ! bash "$src/scripts/dist.sh" --x86 "$build" --x64 "$x64_build" "$sdk" >"$work/dist.log" 2>&1; then
      cat "$work/dist.log"
      echo "sdk: FAIL - dist.sh"
      exit 1
    fi
    expect_layout x86 x64
    # The documents name only what this layout holds.
    if out="$(python3 "$src/tests/sdk/sdk_docs_check.py" --sdk "$sdk" --source "$src" --arch x86 --arch x64)"; then
      pass "the documents name only files and commands of the SDK"
    else
      echo "$out"; fail "the documents name what the SDK does not hold"
    fi
    for a in x86 x64; do
      check_dll "$a"
      tree="$build"
      [ "$a" = x64 ] && tree="$x64_build"
      # reproducible.sh checks the tree's bytes; the SDK ships those.
      cmp -s "$sdk/bin/$a/PopMgrSub.dll" "$tree/src/stub/PopMgrSub.dll" &&
        cmp -s "$sdk/bin/$a/PopMgrSub.dll.debug" "$tree/src/stub/PopMgrSub.dll.debug" ||
        fail "bin/$a/PopMgrSub.dll or its debug file differs from $tree's"
    done

    # Each project gets its architecture's DLL and import library.
    for a in x86 x64; do
      arch_vars "$a"
      clang_toolchain "$msvc_triple" "$processor" "$work/clang-$a.cmake"
      for kind in mingw:libPopMgrSub.dll.a clang:PopMgrSub.lib; do
        toolchain="$work/clang-$a.cmake"
        [ "${kind%%:*}" = mingw ] && toolchain="$sdk/cmake/toolchain-$a.cmake"
        probe "${kind%%:*}-$a" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
        want="probe: $a $sdk/bin/$a/PopMgrSub.dll $sdk/lib/$a/${kind#*:}"
        if [ "$rc" -eq 0 ] && grep -qxF -- "-- $want" "$work/probe-${kind%%:*}-$a.log"; then
          pass "find_package: ${kind%%:*} $a gets bin/$a/PopMgrSub.dll and lib/$a/${kind#*:}"
        else
          cat "$work/probe-${kind%%:*}-$a.log"
          fail "find_package: ${kind%%:*} $a did not get bin/$a and lib/$a/${kind#*:}"
        fi
      done
    done
    # Another processor or system: REQUIRED fails and says why.
    clang_toolchain aarch64-pc-windows-msvc ARM64 "$work/clang-arm64.cmake"
    probe arm64 -DCMAKE_TOOLCHAIN_FILE="$work/clang-arm64.cmake"
    if [ "$rc" -ne 0 ] && tr -s '\n ' '  ' <"$work/probe-arm64.log" | grep -q 'PopMgrSub is built for x86 and x64; this project builds for ARM64'; then
      pass "find_package refuses an ARM64 project"
    else
      cat "$work/probe-arm64.log"; fail "find_package did not refuse an ARM64 project"
    fi
    probe linux
    if [ "$rc" -ne 0 ] && tr -s '\n ' '  ' <"$work/probe-linux.log" | grep -q 'PopMgrSub is a Windows DLL; this project builds for Linux'; then
      pass "find_package refuses a Linux project"
    else
      cat "$work/probe-linux.log"; fail "find_package did not refuse a Linux project"
    fi

    examples x86 "$build"
    examples x64 "$x64_build"
    ;;
  msvc)
    if ! cmake --install "$build" --prefix "$sdk" >"$work/install.log" 2>&1; then
      cat "$work/install.log"
      echo "sdk: FAIL - cmake --install"
      exit 1
    fi
    lld="$(command -v lld-link-14 || command -v lld-link)"
    dlltool="$(command -v llvm-dlltool-14 || command -v llvm-dlltool)"
    printf 'LIBRARY kernel32.dll\nEXPORTS\n  %s\n' "$exit_process" >"$work/kernel32-min.def"
    "$dlltool" -m "$dlltool_machine" "${kill_at[@]}" -d "$work/kernel32-min.def" -l "$work/kernel32-min.lib" ||
      fail "kernel32-min.lib"
    mkdir -p "$work/run"
    cp "$sdk/bin/$arch/PopMgrSub.dll" "$sdk/bin/$arch/popmgr-peer.exe" "$work/run/"
    # One prefix of the architecture for the peer and the hosts.
    prefix="$work/prefix"
    "$src/scripts/wine-prefix.sh" create "$prefix" "$("$src/scripts/wine-prefix.sh" kind "$work/run/popmgr-peer.exe")" \
      >/dev/null || { echo "sdk: FAIL - no Wine prefix"; exit 1; }
    peer=""
    # shellcheck disable=SC2317  # called by the EXIT trap
    cleanup() {
      [ -z "$peer" ] || { kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null; }
      "$src/scripts/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1
      rm -rf -- "$work"
    }
    trap cleanup EXIT
    (cd "$work/run" && unset DISPLAY WAYLAND_DISPLAY &&
       WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
       exec timeout -k 2 100 wine popmgr-peer.exe --exit-after-ms 90000 </dev/null >"$work/peer.out" 2>&1) &
    peer=$!
    for _ in $(seq 200); do grep -q '"event":"ready"' "$work/peer.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '"event":"ready"' "$work/peer.out" || fail "the $arch peer did not start: $(cat "$work/peer.out")"
    # The C header's host of tests/e2e, here against the installed SDK, and a C++ client.
    for host in e2e/msvc_host.c sdk/msvc_cpp_host.cpp; do
      name="$(basename "${host%.*}")"
      flags=(--target="$msvc_triple" -O1 -Wall -Wextra -Werror -I "$sdk/include")
      [ "${host##*.}" = cpp ] && flags+=(-x c++ -std=c++17 -fno-exceptions -fno-rtti)
      if "$clang" "${flags[@]}" -c "$src/tests/$host" -o "$work/$name.obj" &&
         "$lld" /nologo /machine:"$machine" /subsystem:console /entry:mainCRTStartup /nodefaultlib \
           "$work/$name.obj" "$sdk/lib/$arch/PopMgrSub.lib" "$work/kernel32-min.lib" /out:"$work/run/$name.exe"; then
        registers="$(grep -c '"dir":"in","route":0,"type":1,' "$work/peer.out")"
        POPMGR_WINEPREFIX="$prefix" "$src/scripts/wine-run.sh" "$work/run/$name.exe"
        rc=$?
        # The host's Register frame reaches the peer (bounded wait).
        for _ in $(seq 50); do
          [ "$(grep -c '"dir":"in","route":0,"type":1,' "$work/peer.out")" -gt "$registers" ] && break
          sleep 0.1
        done
        if [ "$rc" -ne 0 ]; then fail "$name exited $rc"
        elif [ "$(grep -c '"dir":"in","route":0,"type":1,' "$work/peer.out")" -le "$registers" ]; then
          fail "$name ran, but the $arch peer received no Register frame from it"
        else pass "$name (Microsoft ABI, $arch) ran beside the $arch peer"; fi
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
  strict)
    strict=(-Wall -Wextra -pedantic -Werror -I "$src/include" -c -o /dev/null)
    switches=("" "-DWIN32_LEAN_AND_MEAN" "-DNOMINMAX" "-DUNICODE -D_UNICODE"
              "-DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE")
    compiled=0 convention_ok=0
    # strict_compile SOURCE COMPILER FLAGS...: one translation unit, counted when clean.
    strict_compile() {
      local source="$src/tests/sdk/$1" out
      shift
      if out="$("$@" "${strict[@]}" "$source" 2>&1)"; then
        compiled=$((compiled + 1))
      else
        fail "$* $(basename "$source"):"
        head -n 20 <<<"$out"
      fi
    }
    for lang in c c++; do
      if [ "$lang" = c ]; then stds="c99 c11 c17" gcc="$triplet-gcc-posix" tu=strict_host.c
      else stds="c++11 c++14 c++17 c++20" gcc="$triplet-g++-posix" tu=strict_host.cpp; fi
      for std in $stds; do
        strict_compile "$tu" "$gcc" -std="$std"
        for switch in "${switches[@]}"; do
          # shellcheck disable=SC2086  # the switches split into words
          strict_compile "$tu" "$gcc" -std="$std" -DSTRICT_WINDOWS_H $switch
          # shellcheck disable=SC2086
          strict_compile "$tu" "$clang" --target="$msvc_triple" -x "$lang" -std="$std" $switch
        done
      done
    done
    [ "$failures" -ne 0 ] || pass "$arch: $compiled translation units clean under -pedantic -Werror"
    # The slots keep their convention: x86 refuses a plain function in a
    # client table, x86-64 (one convention) takes it.
    for compiler in "$triplet-gcc-posix" "$clang --target=$msvc_triple"; do
      # shellcheck disable=SC2086  # the compiler with its target
      out="$($compiler -std=c11 -DSTRICT_CDECL_SLOT "${strict[@]}" "$src/tests/sdk/strict_host.c" 2>&1)"
      rc=$?
      if [ "$arch" = x86 ] && { [ "$rc" -eq 0 ] || ! grep -q 'incompatible' <<<"$out"; }; then
        fail "$compiler: a client table took a function without POPMGR_C_THISCALL: $out"
      elif [ "$arch" = x64 ] && [ "$rc" -ne 0 ]; then
        fail "$compiler: x64 refused a function without POPMGR_C_THISCALL: $out"
      else
        convention_ok=$((convention_ok + 1))
      fi
    done
    [ "$convention_ok" -ne 2 ] || pass "$arch: the table slots keep their calling convention"
    # The stub belongs to the library: `delete stub` compiles with no compiler.
    deleted_ok=0
    for compiler in "$triplet-g++-posix" "$clang --target=$msvc_triple -x c++"; do
      # shellcheck disable=SC2086  # the compiler with its target
      out="$($compiler -std=c++17 -DSTRICT_DELETE_STUB "${strict[@]}" "$src/tests/sdk/strict_host.cpp" 2>&1)"
      if [ $? -eq 0 ] || ! grep -q 'protected' <<<"$out"; then
        fail "$compiler: delete of the stub compiled or failed for another reason: $out"
      else
        deleted_ok=$((deleted_ok + 1))
      fi
    done
    [ "$deleted_ok" -ne 2 ] || pass "$arch: delete of the stub is refused by MinGW and Microsoft's ABI alike"
    ;;
  *)
    echo "usage: $0 install|msvc|strict SOURCE_DIR BUILD_DIR x86|x64 | dist SOURCE_DIR X86_BUILD_DIR X64_BUILD_DIR" >&2
    exit 2
    ;;
esac

if [ "$failures" -eq 0 ]; then echo "sdk: $what PASS"; exit 0; fi
echo "sdk: $what FAIL ($failures)"
exit 1
