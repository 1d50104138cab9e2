#!/usr/bin/env bash
# Cross-builds the driver, the platform DLLs, the programs and the tests for
# Windows with MinGW-w64, in Release (the build type the DLL ships in), and
# runs the tests of one width under wine:
#   32-bit, in build-win32/, where this machine starts a 32-bit Windows
#          program under wine (the DLL the 32-bit host loads is the one run);
#   64-bit, in build-win64/, under wine64, where it cannot (a kernel that
#          runs no 32-bit code, no wine32), or when VPIKTX_WINDOWS=64.
# The other width is built too, without its tests, and its zip is checked
# without running anything: VPIKTX.DLL exports VpiMain alone and imports
# only the host's two libraries and the system's, no module registers a
# thread-exit destructor, nothing left unstripped; the block layout of each
# width is a compile-time check of the driver, so its build proves it.
# Last, where wine64 runs, one demo session of the 64-bit Linux build and one
# of the 64-bit Windows build, whose .DAT files and logged records must be
# the same bytes. Installs nothing (scripts/install-deps.sh windows does).
# Exit status 0 only when every build, program and check passes; the last
# line names the build whose tests ran, and why.
#
# Environment: VPIKTX_WINDOWS (auto: probe this machine; 32 or 64: that
# width's tests, 32 failing where it cannot run), JOBS (also the
# test programs run at once), TEST_JOBS (CTest's tests at once, default
# 3 x JOBS, at most 16), TEST_TIMEOUT
# (seconds per program, default 900), TZ (zone of the wine processes,
# default UTC). Each build keeps its wine prefix in build-winNN/wineprefix.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
TEST_JOBS=${TEST_JOBS:-$((JOBS * 3 < 16 ? JOBS * 3 : 16))}
TEST_TIMEOUT=${TEST_TIMEOUT:-900}
WANT=${VPIKTX_WINDOWS:-auto}
case "$WANT" in auto|32|64) ;; *) echo "windows-tests: VPIKTX_WINDOWS=$WANT: auto, 32 or 64" >&2; exit 2 ;; esac

for tool in cmake cpack ninja socat i686-w64-mingw32-g++-posix i686-w64-mingw32-objdump \
            x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-tests: $tool not found (run scripts/windows-deps.sh)" >&2
    exit 2
  fi
done

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export TZ="${TZ:-UTC}"
unset DISPLAY WAYLAND_DISPLAY WINEPREFIX WINEARCH WINELOADER || true

triple() { if [ "$1" = 32 ]; then echo i686-w64-mingw32; else echo x86_64-w64-mingw32; fi; }
builddir() { echo "$ROOT/build-win$1"; }
# The loader of each width: the wine wrapper would take the 32-bit one for
# a 64-bit program whenever wine32 is installed.
loader() { if [ "$1" = 32 ]; then echo /usr/lib/wine/wine; else echo /usr/lib/wine/wine64; fi; }

# Sets up the wine environment of width $1 in this shell: its own prefix,
# made on first use, and one server for the whole run, started persistent
# before any program. A server a program starts itself ends as soon as its
# last program has (Debian's wineserver is run with -p0), and the next
# program, starting at that moment, fails with "wine client error:0:
# recvmsg: Connection reset by peer".
use_wine() {
  WINE=$(loader "$1")
  export WINE
  export WINEPREFIX="$(builddir "$1")/wineprefix"
  if [ "$1" = 32 ]; then export WINEARCH=win32; unset WINELOADER || true
  else export WINEARCH=win64 WINELOADER="$WINE"; fi
  WINESERVER=/usr/lib/wine/wineserver64
  [ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver32
  export WINESERVER
  mkdir -p "$(dirname "$WINEPREFIX")"
  stop_wine
  "$WINESERVER" -p 2>/dev/null || true
  "$WINE" wineboot --init >/dev/null 2>&1 || true
}
# Ends the prefix's server and waits until it has gone.
stop_wine() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  "${WINESERVER:-wineserver}" -k 2>/dev/null || true
  "${WINESERVER:-wineserver}" -w 2>/dev/null || true
}
stop_all_wine() {
  local w p
  for w in 32 64; do
    for p in "$(builddir $w)/wineprefix" "$(builddir $w)"/lanes/*; do
      [ -d "$p" ] && (export WINEPREFIX=$p; stop_wine)
    done
  done
  return 0
}
trap stop_all_wine EXIT

# Which width runs its tests here, and why.
why=""
if [ "$WANT" = 64 ]; then
  TESTED=64; why="VPIKTX_WINDOWS=64 asked for it"
elif ! reason=$("$ROOT/scripts/runs-32bit.sh"); then
  TESTED=64; why="$reason"
elif [ ! -x "$(loader 32)" ]; then
  TESTED=64; why="wine32 is not installed ($(loader 32) missing)"
else
  # Start a 32-bit Windows program: the loader may be there and still fail.
  probe=$(builddir 32)/probe
  mkdir -p "$probe"
  i686-w64-mingw32-gcc-posix -O1 -o "$probe/probe32.exe" "$ROOT/scripts/windows-probe.c"
  use_wine 32
  if out=$(cd "$probe" && timeout 300 "$WINE" ./probe32.exe 2>&1) &&
     echo "$out" | grep -q "windows program ran: 32-bit"; then
    TESTED=32; why="this machine runs 32-bit Windows programs under wine"
  else
    TESTED=64
    why="wine32 could not start a 32-bit program: $(echo "$out" | head -3 | tr '\n' ' ')"
  fi
  stop_wine
fi
if [ "$WANT" = 32 ] && [ "$TESTED" != 32 ]; then
  echo "windows-tests: VPIKTX_WINDOWS=32, but $why" >&2
  exit 1
fi
if [ "$TESTED" = 32 ]; then OTHER=64; else OTHER=32; fi
echo "=== windows: the $TESTED-bit build runs its tests ($why); the $OTHER-bit build is built and checked"

[ "$TESTED" = 64 ] && [ ! -x "$(loader 64)" ] && {
  echo "windows-tests: wine64 not installed ($(loader 64) missing; run scripts/windows-deps.sh)" >&2
  exit 2
}

# configure WIDTH TESTS(ON|OFF)
build() {
  cmake -S "$ROOT" -B "$(builddir "$1")" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$(triple "$1").cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVPIKTX_TESTS="$2" -DVPIKTX_WERROR=ON >/dev/null
  cmake --build "$(builddir "$1")" -j "$JOBS"
}
echo "=== windows: $TESTED-bit build with its tests"
build "$TESTED" ON
echo "=== windows: $OTHER-bit build (no tests)"
build "$OTHER" OFF

failed=""
passed=0
BUILD=$(builddir "$TESTED")

# The GoogleTest programs this configuration builds (bin/ may hold stale ones).
use_wine "$TESTED"
programs=$(cat "$BUILD/test-programs.txt")
if [ -z "$programs" ]; then
  echo "windows-tests: no test program configured" >&2
  exit 1
fi
# JOBS programs at a time, each in a folder of its own; the DLLs are found
# next to the program. Not more: a program runs a dozen threads, and the
# simulated stations answer in real time. Their output is shown in the
# list's order.
#
# Each of the JOBS lanes runs its programs in a prefix, and so under a wine
# server, of its own. Named kernel objects are shared by every program of
# one server, as by every process of a Windows session: two programs
# testing instance 3 at once waited on each other's "VPIKTX03MUTEX", and
# one that holds it for seconds on purpose broke the other's collection. A
# lane's prefix has its own registry and server; its drive C is the base
# prefix's.
runs=$BUILD/runs
lanes=$BUILD/lanes
rm -rf "$runs" "$lanes" && mkdir -p "$runs" "$lanes"
read -r -d "" -a list <<<"$programs" || true  # every word, across lines
echo 0 >"$runs/.next"
# The index of the next program to run, or nothing once all are taken.
take() {
  local i
  {
    flock 9
    i=$(cat "$runs/.next")
    echo $((i + 1)) >"$runs/.next"
  } 9>"$runs/.lock"
  [ "$i" -lt "${#list[@]}" ] && echo "$i"
}
run_lane() {
  local prefix=$lanes/$1 i name
  mkdir -p "$prefix"
  cp -a "$WINEPREFIX"/*.reg "$WINEPREFIX/dosdevices" "$prefix/"
  cp -a "$WINEPREFIX/.update-timestamp" "$prefix/" 2>/dev/null || true
  ln -s "$WINEPREFIX/drive_c" "$prefix/drive_c"
  export WINEPREFIX=$prefix
  # Started here, the server and its device programs keep no output of a
  # program open.
  "$WINESERVER" -p >/dev/null 2>&1 || true
  "$WINE" wineboot --init >/dev/null 2>&1 || true
  while i=$(take); do
    name=${list[$i]%.exe}
    mkdir -p "$runs/$name"
    rc=0
    (cd "$runs/$name" && timeout "$TEST_TIMEOUT" "$WINE" "$BUILD/bin/$name.exe" --gtest_brief=1) \
      >"$runs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$runs/$name.rc"
  done
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
}
# The server keeps the registry in memory and writes it when it ends: a
# prefix made just now has none on disk for the lanes to copy yet.
stop_wine
if ! ls "$WINEPREFIX"/*.reg >/dev/null 2>&1; then
  echo "windows-tests: no registry in $WINEPREFIX to copy into the lanes" >&2
  exit 1
fi
lane_pids=()
for ((lane = 1; lane <= JOBS && lane <= ${#list[@]}; lane++)); do
  run_lane "$lane" &
  lane_pids+=($!)
done
lanes_running() {
  local pid
  for pid in "${lane_pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
for program in "${list[@]}"; do
  name=${program%.exe}
  echo "=== $name ($TESTED-bit, $(basename "$WINE"))"
  while [ ! -e "$runs/$name.rc" ] && lanes_running; do sleep 1; done
  rc=$(cat "$runs/$name.rc" 2>/dev/null || echo "not run")
  cat "$runs/$name.log" 2>/dev/null || true
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
  else
    echo "=== $name: FAILED (exit $rc)"
    failed="$failed $name"
  fi
done
wait "${lane_pids[@]}" || true
use_wine "$TESTED"  # the base prefix's server again, for what follows

# The fuzz replays and the checks of the built modules are CTest tests; the
# GoogleTest programs above are not run a second time.
echo "=== ctest: fuzz replays, module checks"
if ! ctest --test-dir "$BUILD" --output-on-failure -j "$TEST_JOBS" -R '^(fuzz_replay_|vpiktx_dll_)'; then
  failed="$failed ctest"
fi

# Packs the zip of width $1 into its build and unpacks it; sets ZIP to the
# zip's path (empty when packing failed). Checks what it holds, without
# running anything: the files, VPIKTX.DLL's exports and imports after
# stripping, no debug section left in the run-time, every guide's links.
pack_and_check() {
  w=$1
  b=$(builddir "$w")
  objdump=$(triple "$w")-objdump
  pack=$b/package
  rm -rf "$pack" && mkdir -p "$pack/unzip"
  ZIP=""
  if ! (cd "$b" && cpack -G ZIP -B "$pack" >"$pack/cpack.log" 2>&1); then
    cat "$pack/cpack.log" >&2
    failed="$failed cpack-$w"
    return 0
  fi
  zip=$(ls "$pack"/vpiktx-*-win"$w".zip)
  (cd "$pack/unzip" && cmake -E tar xf "$zip")
  top=$(ls -d "$pack"/unzip/vpiktx-*-win"$w")
  if [ "$w" = 32 ]; then gcc_dll=libgcc_s_dw2-1.dll; else gcc_dll=libgcc_s_seh-1.dll; fi
  for f in VPIKTX.DLL ORVHOST.DLL MDMLNK.DLL vpihost.exe p200sim.exe libstdc++-6.dll libwinpthread-1.dll \
           $gcc_dll README.md README-WINDOWS.md docs/windows.md docs/vpihost.md examples/online.vpi examples/gates.db; do
    [ -f "$top/$f" ] || { echo "windows-tests: $f not in $(basename "$zip")" >&2; failed="$failed zip-$w"; }
  done
  cmake -DDLL="$top/VPIKTX.DLL" -DOBJDUMP="$objdump" -DWIDTH="$w" \
    -P "$ROOT/cmake/check_dll_exports.cmake" || failed="$failed zip-exports-$w"
  for f in "$top"/*.dll "$top"/*.DLL "$top"/*.exe; do
    if "$objdump" -h "$f" | grep -q '\.debug_'; then
      echo "windows-tests: $(basename "$f") in $(basename "$zip") has debug sections" >&2
      failed="$failed zip-strip-$w"
    fi
  done
  for md in $(cd "$top" && find . -name '*.md'); do
    for target in $(grep -o '](\([^)#: ]*\)' "$top/$md" | sed 's/^](//'); do
      [ -z "$target" ] && continue
      [ -e "$top/$(dirname "$md")/$target" ] ||
        { echo "windows-tests: $md links to $target, not in the zip" >&2; failed="$failed zip-links-$w"; }
    done
  done
  echo "$(basename "$zip"): $(wc -c <"$zip") bytes; $(cd "$top" && ls | tr '\n' ' ')"
  ZIP=$zip
}

# The Linux p200sim and vpihost, in Release: those of the normal build
# (build/) when it is one and up to date, else built in build-winNN/native.
linux_build() {
  native=$ROOT/build
  if grep -qs '^CMAKE_BUILD_TYPE:STRING=Release$' "$native/CMakeCache.txt" &&
     grep -qs '^VPIKTX_SANITIZE:STRING=$' "$native/CMakeCache.txt" &&
     cmake --build "$native" -j "$JOBS" --target p200sim vpihost >/dev/null 2>&1; then
    return 0
  fi
  native=$BUILD/native
  mkdir -p "$native"
  if ! { cmake -S "$ROOT" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVPIKTX_TESTS=OFF &&
         cmake --build "$native" -j "$JOBS" --target p200sim vpihost; } >"$native.log" 2>&1; then
    tail -20 "$native.log" >&2
    return 1
  fi
}

echo "=== cpack -G ZIP ($TESTED-bit)"
pack_and_check "$TESTED"
if [ -n "$ZIP" ]; then
  # The kit at work, from a fresh copy of the unzipped folder, against the
  # Linux simulator built here too.
  linux_build || failed="$failed native"
  fresh=$BUILD/kit
  rm -rf "$fresh" && mkdir -p "$fresh/unzip" && (cd "$fresh/unzip" && cmake -E tar xf "$ZIP")
  "$ROOT/scripts/windows-kit-tests.sh" "$(ls -d "$fresh"/unzip/vpiktx-*-win"$TESTED")" "$native/p200sim" "$fresh/work" ||
    failed="$failed kit"
fi
stop_wine

# The other width: built, packed and checked, never run. Its modules in the
# build tree keep their symbols for the thread-exit check.
echo "=== cpack -G ZIP ($OTHER-bit, checked without running)"
pack_and_check "$OTHER"
OB=$(builddir "$OTHER")
modules=""
for m in VPIKTX.DLL ORVHOST.DLL MDMLNK.DLL vpihost.exe p200sim.exe; do modules="$modules;$OB/bin/$m"; done
cmake -DNM="$(triple "$OTHER")-nm" "-DMODULES=${modules#;}" -P "$ROOT/cmake/check_thread_exit.cmake" ||
  failed="$failed thread-exit-$OTHER"
echo "$OTHER-bit block layout: proven by the build (compile-time check of the driver)"

# One session, the same bytes: the demo of the 64-bit Linux build and of
# the 64-bit Windows build, each in a folder it keeps.
if [ -x "$(loader 64)" ]; then
  echo "=== windows: the demo session of the 64-bit Linux and Windows builds compared"
  [ -n "${native:-}" ] || linux_build || failed="$failed native"
  kit64=$(builddir 64)/package/unzip
  use_wine 64
  "$ROOT/scripts/same-session.sh" "$native/vpihost" "$(ls -d "$kit64"/vpiktx-*-win64)" "$(builddir 64)/same-session" ||
    failed="$failed same-session"
  stop_wine
else
  echo "=== windows: no wine64 here: the 64-bit Linux and Windows sessions are not compared" >&2
  failed="$failed no-wine64"
fi

if [ -n "$failed" ]; then
  echo "windows-tests: FAILED:$failed" >&2
  exit 1
fi
echo "windows-tests: the $TESTED-bit Windows build ran its tests: all $passed test programs passed under" \
  "$(basename "$(loader "$TESTED")") ($why); the $OTHER-bit build was built and checked without running"
