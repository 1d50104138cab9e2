#!/bin/sh
# Cross-builds the driver, the platform DLLs and the tests for 32-bit Windows,
# in Release (the build type the DLL ships in),
# into build-win32/ and runs every test program under wine. Installs nothing
# (scripts/windows-deps.sh does). Exit status 0 only when the build succeeds
# and every test program and check passes.
#
# Environment: BUILD_DIR (default <repo>/build-win32), WINEPREFIX (default
# BUILD_DIR/wineprefix, created on first use), JOBS, TEST_TIMEOUT (seconds per
# program, default 900), TZ (zone of the wine processes, default UTC).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-win32}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
TEST_TIMEOUT=${TEST_TIMEOUT:-900}

for tool in cmake cpack ninja i686-w64-mingw32-g++-posix i686-w64-mingw32-objdump wine socat; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-tests: $tool not found (run scripts/windows-deps.sh)" >&2
    exit 2
  fi
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVPIKTX_WERROR=ON
cmake --build "$BUILD" -j "$JOBS"

# A prefix of our own, quiet, without the desktop's add-ons; the processes'
# system zone is taken from TZ when wine starts.
export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export TZ="${TZ:-UTC}"
unset DISPLAY WAYLAND_DISPLAY
wineboot --init >/dev/null 2>&1 || true
# One server for the whole run: a server that ends when its last process
# has gone can refuse the next program that was starting at that moment.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

failed=""
passed=0
# The programs this configuration builds (bin/ may hold stale ones).
programs=$(cat "$BUILD/test-programs.txt")
if [ -z "$programs" ]; then
  echo "windows-tests: no test program configured" >&2
  exit 1
fi
for program in $programs; do
  name=${program%.exe}
  echo "=== $name (wine)"
  # Run from bin/ so the DLLs are found next to the program.
  if (cd "$BUILD/bin" && timeout "$TEST_TIMEOUT" wine "./$name.exe" --gtest_brief=1); then
    passed=$((passed + 1))
  else
    failed="$failed $name"
  fi
done

# The fuzz replays and the checks of the built modules (VPIKTX.DLL's
# exports; no thread_local destructor anywhere) are CTest tests; the
# GoogleTest programs above are not run a second time.
echo "=== ctest: fuzz replays, module checks"
if ! ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -R '^(fuzz_replay_|vpiktx_dll_)'; then
  failed="$failed ctest"
fi

# The zip the Windows build ships: the three DLLs (VPIKTX.DLL still exporting
# VpiMain alone after stripping), vpihost.exe and p200sim.exe, the MinGW
# run-time they load (stripped), the guides and the examples; every link
# of its guides leads to a file in it.
echo "=== cpack -G ZIP"
pack=$BUILD/package
rm -rf "$pack" && mkdir -p "$pack/unzip"
if (cd "$BUILD" && cpack -G ZIP -B "$pack" >"$pack/cpack.log" 2>&1) &&
   zip=$(ls "$pack"/vpiktx-*-win32.zip) &&
   (cd "$pack/unzip" && cmake -E tar xf "$zip"); then
  top=$(ls -d "$pack"/unzip/vpiktx-*-win32)
  for f in VPIKTX.DLL ORVHOST.DLL MDMLNK.DLL vpihost.exe p200sim.exe libstdc++-6.dll libwinpthread-1.dll \
           README.md README-WINDOWS.md docs/windows.md docs/vpihost.md examples/online.vpi examples/gates.db; do
    [ -f "$top/$f" ] || { echo "windows-tests: $f not in $(basename "$zip")" >&2; failed="$failed zip"; }
  done
  cmake -DDLL="$top/VPIKTX.DLL" -DOBJDUMP=i686-w64-mingw32-objdump \
    -P "$ROOT/cmake/check_dll_exports.cmake" || failed="$failed zip-exports"
  echo "$(basename "$zip"): $(wc -c <"$zip") bytes; libstdc++-6.dll $(wc -c <"$top/libstdc++-6.dll") bytes" \
    "(in the build: $(wc -c <"$BUILD/bin/libstdc++-6.dll")); $(cd "$top" && ls | tr '\n' ' ')"
  if i686-w64-mingw32-objdump -h "$top/libstdc++-6.dll" | grep -q '\.debug_'; then
    echo "windows-tests: libstdc++-6.dll in the zip has debug sections" >&2
    failed="$failed zip-strip"
  fi
  # Markdown links of the shipped guides, relative to each file.
  for md in $(cd "$top" && find . -name '*.md'); do
    for target in $(grep -o '](\([^)#: ]*\)' "$top/$md" | sed 's/^](//'); do
      [ -z "$target" ] && continue
      [ -e "$top/$(dirname "$md")/$target" ] ||
        { echo "windows-tests: $md links to $target, not in the zip" >&2; failed="$failed zip-links"; }
    done
  done
  # The kit at work, from a fresh copy of the unzipped folder, against the
  # Linux simulator built here too.
  native=$BUILD/native
  cmake -S "$ROOT" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVPIKTX_TESTS=OFF >/dev/null &&
    cmake --build "$native" -j "$JOBS" --target p200sim >/dev/null || failed="$failed native-p200sim"
  fresh=$BUILD/kit
  rm -rf "$fresh" && mkdir -p "$fresh/unzip" && (cd "$fresh/unzip" && cmake -E tar xf "$zip")
  "$ROOT/scripts/windows-kit-tests.sh" "$(ls -d "$fresh"/unzip/vpiktx-*-win32)" "$native/p200sim" "$fresh/work" ||
    failed="$failed kit"
else
  cat "$pack/cpack.log" >&2
  failed="$failed cpack"
fi

if [ -n "$failed" ]; then
  echo "windows-tests: FAILED:$failed" >&2
  exit 1
fi
echo "windows-tests: all $passed test programs passed under wine"
