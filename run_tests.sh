#!/usr/bin/env bash
# Installs the Debian packages the run needs when they are missing
# (scripts/install-deps.sh), then builds and runs the whole test suite: a
# normal build (g++, Release, with the benchmarks compiled and the interoperability
# tests against libmodbus, mbpoll, pymodbus and socat), AddressSanitizer +
# UndefinedBehaviorSanitizer with LeakSanitizer (g++), ThreadSanitizer
# (clang), each libFuzzer target for 30 seconds (clang), and the driver, its
# platform DLLs, programs and tests cross-built for Windows in Release:
# the tests of the 32-bit build run under wine where this machine runs
# 32-bit code, else those of the 64-bit build under wine64, and the other
# width is built and checked without running (scripts/windows-tests.sh).
# Exits non-zero when any step fails.
# Usage: ./run_tests.sh [normal|asan|tsan|fuzz|windows ...]   (default: all
# five; win32 is the old name of windows)
# Environment: JOBS (parallel build jobs, default: the number of
# processors), TEST_JOBS (tests at once, default 3 x JOBS, at most 16),
# FUZZ_SECONDS (default 30), VPIKTX_NO_INSTALL=1 (install nothing; steps
# whose tools are missing then say so and are skipped), VPIKTX_WINDOWS=64
# (the 64-bit Windows tests even where 32-bit ones could run).
set -euo pipefail
cd "$(dirname "$0")"
export JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Most tests wait on lines, timers and child processes (the normal build's
# suite keeps 2 processors a third busy): more run at once than there are
# processors, up to 16.
export TEST_JOBS=${TEST_JOBS:-$((JOBS * 3 < 16 ? JOBS * 3 : 16))}
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan fuzz windows)
for i in "${!configs[@]}"; do [ "${configs[$i]}" = win32 ] && configs[$i]=windows; done

sets=()
skipped=()
for c in "${configs[@]}"; do
  case "$c" in
    normal|asan) sets+=(tests) ;;
    tsan)        sets+=(tests clang) ;;
    fuzz)        sets+=(build clang) ;;
    windows)
      # wine runs on x86 machines only; wine32 where the kernel runs 32-bit code.
      case "$(dpkg --print-architecture 2>/dev/null || uname -m)" in
        amd64|i386|x86_64|i686)
          if [ "${VPIKTX_WINDOWS:-auto}" = 64 ] || ! scripts/runs-32bit.sh >/dev/null; then
            sets+=(windows64)
          else
            sets+=(windows)
          fi ;;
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

times=()
step_start=$SECONDS
# Closes the step before the next one: its time, for the summary.
step_done() { times+=("$1 $((SECONDS - step_start)) s"); step_start=$SECONDS; }
for c in "${configs[@]}"; do
  [ "$c" = "${configs[0]}" ] || step_done "$previous"
  previous=$c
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
    windows)
      if ! { command -v i686-w64-mingw32-g++-posix && command -v x86_64-w64-mingw32-g++-posix &&
             command -v wine; } >/dev/null 2>&1; then
        case "$(uname -m)" in
          x86_64|amd64|i?86) why="scripts/windows-deps.sh installs them" ;;
          *) why="wine runs Windows programs on x86 machines only, this is $(uname -m)" ;;
        esac
        echo "=== windows: SKIPPED: no MinGW cross compilers or wine on this machine ($why)" >&2
        skipped+=(windows)
        continue
      fi
      echo "=== windows: Release cross-builds, the tests of one width under wine"
      if ! scripts/windows-tests.sh 2>&1 | tee "${TMPDIR:-/tmp}/vpiktx-windows-tests.$$.log"; then
        exit 1
      fi
      windows_line=$(tail -1 "${TMPDIR:-/tmp}/vpiktx-windows-tests.$$.log")
      rm -f "${TMPDIR:-/tmp}/vpiktx-windows-tests.$$.log"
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
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout 600
done
step_done "$previous"
echo "=== times: ${times[*]}; in all $SECONDS s"
if [ ${#skipped[@]} -gt 0 ]; then
  echo "=== passed: ${configs[*]}; SKIPPED: ${skipped[*]}"
else
  echo "=== all configurations passed: ${configs[*]}"
fi
# Last: which Windows build ran its tests, and why.
if [ -n "${windows_line:-}" ]; then echo "=== ${windows_line#windows-tests: }"; fi
