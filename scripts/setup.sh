#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) for every build: packages, libprotobuf and
# GoogleTest cross-built for i686-w64-mingw32 and x86_64-w64-mingw32, and two
# template Wine prefixes (win32, and win64 with WoW64).
# Safe to run again: every step is skipped when its result is already there, and a
# step that did not finish (no stamp, or a stamp from other inputs) is redone.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=env.sh
. "$here/env.sh"

stamps="$POPMGR_CACHE/stamps"
logs="$POPMGR_CACHE/logs"
jobs="$(nproc)"

# The cache must exist or be creatable. A cache that cannot be written is used
# as it is while every step's result is there (its logs go to a temporary folder).
if ! mkdir -p "$POPMGR_CACHE" 2>/dev/null || [ ! -d "$POPMGR_CACHE" ]; then
  echo "setup: cannot create the cache folder $POPMGR_CACHE; point POPMGR_CACHE at a writable folder" >&2
  exit 1
fi
cache_writable=1
if probe="$(mktemp "$POPMGR_CACHE/.write-probe.XXXXXX" 2>/dev/null)"; then
  rm -f "$probe"
  mkdir -p "$stamps" "$logs"
else
  cache_writable=0
  logs="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-setup-logs.XXXXXX")"
  trap 'status=$?; [ "$status" -ne 0 ] || rm -rf -- "$logs"' EXIT
  echo "setup: the cache $POPMGR_CACHE is read-only; using it as it is (logs in $logs)"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 libprotobuf-dev protobuf-compiler
  libgtest-dev googletest libbenchmark-dev cmake ninja-build clang-14
  libclang-rt-14-dev lld-14 llvm-14 clang-format-14 git dpkg-dev python3 faketime osslsigncode
)

step_name=""
step_log=""
step_begin() { step_name="$1"; step_log="$logs/$2.log"; : >"$step_log"; printf 'setup: %s ... ' "$step_name"; }
step_ok() { echo "ok${1:+ ($1)}"; }
# Runs a command with its output in the step's log; on failure shows the log tail and stops.
run() {
  if ! "$@" >>"$step_log" 2>&1; then
    echo "FAILED"
    echo "setup: '$*' failed; last lines of $step_log:" >&2
    tail -n 40 "$step_log" >&2
    exit 1
  fi
}
fail() { echo "FAILED"; echo "setup: $*" >&2; exit 1; }
# Called by a step that has to (re)build into the cache.
need_writable_cache() {
  [ "$cache_writable" = 1 ] ||
    fail "step '$step_name' is not complete in the read-only cache $POPMGR_CACHE; make it writable or point POPMGR_CACHE at another folder"
}

# A stamp records the inputs a step was built from; any difference redoes the step.
stamp_matches() { [ -f "$stamps/$1" ] && [ "$(cat "$stamps/$1")" = "$2" ]; }
stamp_write() { printf '%s' "$2" >"$stamps/$1"; }

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || echo "$p"
  done
}

# --- i386 architecture -------------------------------------------------------
step_begin "i386 architecture" arch
if dpkg --print-foreign-architectures | grep -qx i386; then
  step_ok present
else
  run dpkg --add-architecture i386
  step_ok added
fi

# --- deb-src entry (before the packages: one apt-get update serves both) --
has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -Eqis '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}
# Turns the "Types: deb" stanzas of a deb822 file into "Types: deb-src" stanzas.
deb_src_stanzas() {
  awk '
    function flush() { if (n && isdeb) { for (i = 1; i <= n; i++) print lines[i]; print "" } n = 0; isdeb = 0 }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ { isdeb = ($0 ~ /(^Types:|[[:space:]])deb([[:space:]]|$)/); lines[++n] = "Types: deb-src"; next }
    { lines[++n] = $0 }
    END { flush() }
  ' "$1"
}
step_begin "deb-src entry" deb-src
if has_deb_src; then
  step_ok present
else
  src=/etc/apt/sources.list.d/debian.sources
  [ -f "$src" ] || fail "$src not found; add a deb-src entry for protobuf's suites by hand"
  out=/etc/apt/sources.list.d/popmgr-deb-src.sources
  deb_src_stanzas "$src" >"$out.tmp"
  grep -q '^URIs:' "$out.tmp" || { rm -f "$out.tmp"; fail "no 'Types: deb' stanza in $src"; }
  mv "$out.tmp" "$out"
  step_ok "added $out"
fi

# --- Debian packages ---------------------------------------------------------
step_begin "debian packages" packages
mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -eq 0 ]; then
  step_ok cached
else
  run apt-get update -q
  run apt-get install -y -q "${missing[@]}"
  mapfile -t still < <(missing_packages)
  [ ${#still[@]} -eq 0 ] || fail "still missing after install: ${still[*]} (see $step_log)"
  step_ok "installed ${missing[*]}"
fi

# --- protobuf source package ---------------------------------------------------
protoc_version="$(protoc --version | awk '{print $2}')"
pb_src_version="$(dpkg-query -W -f='${source:Version}' libprotobuf-dev)"
pb_srcdir="$POPMGR_CACHE/src/protobuf"
step_begin "protobuf $protoc_version source" protobuf-source
key="protobuf=$pb_src_version"
if stamp_matches protobuf-source "$key" && [ -f "$pb_srcdir/tree/CMakeLists.txt" ]; then
  step_ok cached
else
  need_writable_cache
  rm -f "$stamps/protobuf-source" "$stamps"/protobuf-*-r2
  rm -rf "$pb_srcdir"
  mkdir -p "$pb_srcdir"
  if [ -z "$(apt-cache showsrc protobuf 2>/dev/null)" ]; then
    run apt-get update -q
  fi
  # _apt downloads into the folder when it may; root otherwise (apt only warns).
  chmod 0777 "$pb_srcdir"
  (cd "$pb_srcdir" && run apt-get source -q --download-only "protobuf=$pb_src_version")
  chmod 0755 "$pb_srcdir"
  dscs=("$pb_srcdir"/protobuf_*.dsc)
  dsc="${dscs[0]}"
  [ -f "$dsc" ] || fail "apt-get source left no .dsc in $pb_srcdir (see $step_log)"
  dsc_version="$(sed -n 's/^Version:[[:space:]]*//p' "$dsc" | head -n 1)"
  upstream="${dsc_version#*:}"
  upstream="${upstream%-*}"
  [ "$upstream" = "$protoc_version" ] ||
    fail "protobuf source is $upstream, protoc is $protoc_version"
  run dpkg-source -x "$dsc" "$pb_srcdir/tree"
  [ -f "$pb_srcdir/tree/CMakeLists.txt" ] || fail "no CMakeLists.txt in $pb_srcdir/tree"
  stamp_write protobuf-source "$key"
  step_ok "$dsc_version"
fi

# --- libprotobuf and GoogleTest for each Windows target -----------------------
# One recipe per library, called once per architecture. The stamp's name
# carries the architecture; its key the inputs (the i686 keys are as they
# always were, so an existing cache is kept).
pb_opts=(
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_WITH_ZLIB=OFF
  -Dprotobuf_BUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release
)
gt_opts=(-DCMAKE_CXX_STANDARD=17 -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

# build_protobuf ARCH TOOLCHAIN PREFIX
build_protobuf() {
  local arch="$1" toolchain="$2" prefix="$3"
  local stamp="protobuf-$arch-r2"
  local build="$POPMGR_CACHE/build/$stamp"
  local mingw_version
  mingw_version="$(pkg_version "g++-mingw-w64-${arch//_/-}-posix")"
  # The library's file names (in its log and check messages) must not carry the
  # cache's path into PopMgrSub.dll.
  local maps="-ffile-prefix-map=$pb_srcdir/tree=protobuf -ffile-prefix-map=$build=protobuf-build"
  step_begin "libprotobuf for $arch-w64-mingw32" "$stamp"
  local key="protobuf=$pb_src_version mingw=$mingw_version c++17 prefix-maps ${pb_opts[*]}"
  if stamp_matches "$stamp" "$key" && [ -f "$prefix/lib/libprotobuf.a" ]; then
    step_ok cached
    return
  fi
  need_writable_cache
  rm -f "$stamps/$stamp"
  rm -rf "$build" "$prefix"
  # Build as C++17 like the project. protobuf's CMakeLists forces C++11, and then the
  # library carries out-of-line definitions of static constexpr members (such as
  # FieldDescriptorProto::TYPE_INT64) that clash on PE/COFF with the inline ones
  # that C++17 code using them emits: "multiple definition" at link time.
  sed -i 's/^\([[:space:]]*\)set(CMAKE_CXX_STANDARD 11)/\1set(CMAKE_CXX_STANDARD 17)/' "$pb_srcdir/tree/CMakeLists.txt"
  grep -q '^[[:space:]]*set(CMAKE_CXX_STANDARD 17)' "$pb_srcdir/tree/CMakeLists.txt" ||
    fail "could not switch $pb_srcdir/tree/CMakeLists.txt to C++17"
  run cmake -S "$pb_srcdir/tree" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "${pb_opts[@]}" \
    -DCMAKE_CXX_FLAGS="$maps" -DCMAKE_C_FLAGS="$maps"
  # libprotobuf-lite comes along: the install rules cover both libraries.
  run cmake --build "$build" --parallel "$jobs" --target libprotobuf libprotobuf-lite
  run cmake --install "$build"
  [ -f "$prefix/lib/libprotobuf.a" ] || fail "libprotobuf.a not installed (see $step_log)"
  rm -rf "$build"
  stamp_write "$stamp" "$key"
  step_ok built
}

# build_googletest ARCH TOOLCHAIN PREFIX
build_googletest() {
  local arch="$1" toolchain="$2" prefix="$3"
  local stamp="googletest-$arch"
  local build="$POPMGR_CACHE/build/$stamp"
  local mingw_version lib
  mingw_version="$(pkg_version "g++-mingw-w64-${arch//_/-}-posix")"
  step_begin "googletest for $arch-w64-mingw32" "$stamp"
  local key
  key="googletest=$(pkg_version googletest) mingw=$mingw_version ${gt_opts[*]}"
  if stamp_matches "$stamp" "$key" && [ -f "$prefix/lib/libgtest.a" ]; then
    step_ok cached
    return
  fi
  need_writable_cache
  rm -f "$stamps/$stamp"
  rm -rf "$build" "$prefix"
  run cmake -S /usr/src/googletest -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "${gt_opts[@]}"
  run cmake --build "$build" --parallel "$jobs"
  run cmake --install "$build"
  for lib in gtest gtest_main gmock gmock_main; do
    [ -f "$prefix/lib/lib$lib.a" ] || fail "lib$lib.a not installed (see $step_log)"
  done
  rm -rf "$build"
  stamp_write "$stamp" "$key"
  step_ok built
}

build_protobuf i686 "$root/cmake/toolchain-i686-mingw.cmake" "$POPMGR_PROTOBUF_I686"
build_googletest i686 "$root/cmake/toolchain-i686-mingw.cmake" "$POPMGR_GTEST_I686"
build_protobuf x86_64 "$root/cmake/toolchain-x86_64-mingw.cmake" "$POPMGR_PROTOBUF_X86_64"
build_googletest x86_64 "$root/cmake/toolchain-x86_64-mingw.cmake" "$POPMGR_GTEST_X86_64"

# --- template Wine prefixes ----------------------------------------------------
# make_template KIND DIR STAMP: win32 (32-bit only) or win64 (64-bit, running
# 32-bit programs under WoW64). The win32 stamp keeps the key it always had.
make_template() {
  local kind="$1" dir="$2" stamp="$3"
  step_begin "wine $kind template prefix" "$stamp"
  local key
  key="$(wine --version) graphics=null"
  [ "$kind" = win32 ] || key+=" arch=$kind"
  if stamp_matches "$stamp" "$key" && [ -f "$dir/system.reg" ]; then
    step_ok cached
    return
  fi
  need_writable_cache
  rm -f "$stamps/$stamp"
  if [ -d "$dir" ]; then
    WINEPREFIX="$dir" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  mkdir -p "$(dirname "$dir")"
  (
    unset DISPLAY WAYLAND_DISPLAY
    export WINEARCH="$kind" WINEPREFIX="$dir" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # The wineserver must not hold our streams open after wineboot returns.
    run timeout 300 wineboot -i </dev/null
    run timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null
    run timeout 60 wineserver -w
  )
  grep -q '"Graphics"="null"' "$dir/user.reg" ||
    fail "null graphics driver not recorded in $dir/user.reg"
  grep -q "^#arch=$kind" "$dir/system.reg" || fail "$dir is not a $kind prefix"
  stamp_write "$stamp" "$key"
  step_ok created
}

make_template win32 "$POPMGR_WINE_TEMPLATE" wine-template
make_template win64 "$POPMGR_WINE_TEMPLATE_WIN64" wine-template-win64

cat <<EOF
setup: done. Paths (also exported by scripts/env.sh):
  POPMGR_CACHE=$POPMGR_CACHE
  POPMGR_PROTOBUF_I686=$POPMGR_PROTOBUF_I686   (cmake: $POPMGR_PROTOBUF_I686/lib/cmake/protobuf)
  POPMGR_GTEST_I686=$POPMGR_GTEST_I686   (cmake: $POPMGR_GTEST_I686/lib/cmake/GTest)
  POPMGR_PROTOBUF_X86_64=$POPMGR_PROTOBUF_X86_64
  POPMGR_GTEST_X86_64=$POPMGR_GTEST_X86_64
  POPMGR_WINE_TEMPLATE=$POPMGR_WINE_TEMPLATE   (win32)
  POPMGR_WINE_TEMPLATE_WIN64=$POPMGR_WINE_TEMPLATE_WIN64   (win64, WoW64)
  toolchains: $root/cmake/toolchain-i686-mingw.cmake, $root/cmake/toolchain-x86_64-mingw.cmake
  host protoc: $(command -v protoc) ($protoc_version)
  logs: $logs
EOF
