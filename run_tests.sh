#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build (g++),
# AddressSanitizer + UndefinedBehaviorSanitizer with LeakSanitizer (g++),
# and ThreadSanitizer (clang). Exits non-zero when any build or test fails.
# Then each libFuzzer target runs for 30 seconds (clang), and the driver,
# its platform DLLs and the tests are cross-built for 32-bit Windows and run
# under wine (when the MinGW cross compiler and wine are installed:
# scripts/windows-deps.sh; .ci/run installs them).
# Usage: ./run_tests.sh [normal|asan|tsan|fuzz|win32 ...]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan fuzz win32)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

for c in "${configs[@]}"; do
  case "$c" in
    normal) dir=build; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); cc=gcc; cxx=g++
            # The benchmarks are compiled (not run) so that they keep building.
            [ -f /usr/include/benchmark/benchmark.h ] && opts+=(-DVPIKTX_BENCH=ON) ;;
    asan)   dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DVPIKTX_SANITIZE=address); cc=gcc; cxx=g++ ;;
    tsan)   dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVPIKTX_SANITIZE=thread); cc=clang; cxx=clang++ ;;
    fuzz)   fuzz/run_fuzzers.sh "${FUZZ_SECONDS:-30}"; continue ;;
    win32)
      if [ $# -eq 0 ] && ! { command -v i686-w64-mingw32-g++-posix && command -v wine; } >/dev/null 2>&1; then
        echo "=== win32: skipped, cross compiler or wine not installed (scripts/windows-deps.sh)"
        continue
      fi
      echo "=== win32: cross-build and tests under wine"
      scripts/windows-tests.sh
      continue ;;
    *) echo "unknown configuration: $c" >&2; exit 2 ;;
  esac
  echo "=== $c: configure and build in $dir"
  CC=$cc CXX=$cxx cmake -S . -B "$dir" "${generator[@]}" "${opts[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $c: tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "=== all configurations passed: ${configs[*]}"
