#!/usr/bin/env bash
# Installs the Debian packages the run needs when they are missing
# (scripts/install-deps.sh), then builds and runs the whole test suite: a
# normal build (g++, Release, with the benchmarks compiled and the interoperability
# tests against libmodbus, mbpoll, pymodbus and socat), AddressSanitizer +
# UndefinedBehaviorSanitizer with LeakSanitizer (g++), ThreadSanitizer
# (clang), each libFuzzer target for 30 seconds (clang), and the driver, its
# platform DLLs and the tests cross-built for 32-bit Windows in Release and
# run under wine. Exits non-zero when any step fails.
# Usage: ./run_tests.sh [normal|asan|tsan|fuzz|win32 ...]   (default: all five)
# Environment: JOBS (parallel jobs, default: the number of processors),
# FUZZ_SECONDS (default 30), VPIKTX_NO_INSTALL=1 (install nothing; steps
# whose tools are missing then say so and are skipped).
set -euo pipefail
cd "$(dirname "$0")"
export JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan fuzz win32)

sets=()
skipped=()
for c in "${configs[@]}"; do
  case "$c" in
    normal|asan) sets+=(tests) ;;
    tsan)        sets+=(tests clang) ;;
    fuzz)        sets+=(build clang) ;;
    win32)
      # wine32 exists for x86 machines only.
      case "$(dpkg --print-architecture 2>/dev/null || uname -m)" in
        amd64|i386|x86_64|i686) sets+=(windows) ;;
      esac ;;
    *) echo "unknown configuration: $c" >&2; exit 2 ;;
  esac
done
if ! scripts/install-deps.sh "${sets[@]}"; then
  if [ "${VPIKTX_NO_INSTALL:-0}" != 1 ]; then
    echo "=== cannot install what the tests need (see above)" >&2
    exit 1
  fi
  echo "=== WARNING: packages missing (VPIKTX_NO_INSTALL=1): the steps that need them are skipped" >&2
fi

for c in "${configs[@]}"; do
  case "$c" in
    # Release: the tests compile (and run) at -O3 too, where GCC warns of
    # what -O2 (TSan) and -O0 (ASan) do not see; no extra build for it.
    normal) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release); cc=gcc; cxx=g++
            # The benchmarks are compiled (not run) so that they keep building.
            if [ -f /usr/include/benchmark/benchmark.h ]; then opts+=(-DVPIKTX_BENCH=ON)
            else echo "=== normal: benchmarks NOT compiled: libbenchmark-dev missing" >&2; fi ;;
    asan)   dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DVPIKTX_SANITIZE=address); cc=gcc; cxx=g++ ;;
    tsan)   dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVPIKTX_SANITIZE=thread); cc=clang; cxx=clang++ ;;
    fuzz)   fuzz/run_fuzzers.sh "${FUZZ_SECONDS:-30}"; continue ;;
    win32)
      if ! { command -v i686-w64-mingw32-g++-posix && command -v wine; } >/dev/null 2>&1; then
        echo "=== win32: SKIPPED: no MinGW cross compiler or wine on this machine" \
             "(wine32 needs an x86 machine; scripts/windows-deps.sh installs them)" >&2
        skipped+=(win32)
        continue
      fi
      echo "=== win32: Release cross-build and tests under wine"
      scripts/windows-tests.sh
      continue ;;
  esac
  if [ "$c" = normal ]; then
    # The layout of the sources, as .clang-format says.
    if command -v clang-format >/dev/null 2>&1; then
      echo "=== normal: format check"
      scripts/format-check.sh
    else
      echo "=== normal: format check SKIPPED: no clang-format" >&2
    fi
  fi
  generator=(-G Ninja)
  [ -f "$dir/CMakeCache.txt" ] && generator=()   # keeps the generator it has
  echo "=== $c: configure and build in $dir"
  # Warnings are errors here (a user's build only warns).
  CC=$cc CXX=$cxx cmake -S . -B "$dir" "${generator[@]}" "${opts[@]}" -DVPIKTX_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "=== $c: tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
done
if [ ${#skipped[@]} -gt 0 ]; then
  echo "=== passed: ${configs[*]}; SKIPPED: ${skipped[*]}"
else
  echo "=== all configurations passed: ${configs[*]}"
fi
