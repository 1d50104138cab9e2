#!/bin/sh
# Builds the benchmarks (Release, build-bench) and runs every one of them and
# the ratio and memory programs, printing their figures. Takes about eleven
# minutes, most of it the wire-time collection (real time) and the 256
# station runs. Usage: bench/run.sh [--quick]   (--quick: shorter runs)
# Environment: JOBS (build jobs, default: the number of processors).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVPIKTX_BENCH=ON -DVPIKTX_WERROR=ON \
  -DVPIKTX_TESTS=OFF >/dev/null
targets="wire_time retry_cost collect_256 vpihost vpiktx"
for src in "$here"/bench/*_bench.cpp; do
  targets="$targets $(basename "$src" .cpp)"
done
# Built where CMake finds libmodbus, as bench/CMakeLists.txt does.
pkg-config --exists libmodbus 2>/dev/null && targets="$targets modbus_side_by_side"
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" -t $targets

bin="$build/bench"
status=0
section() { printf '\n== %s\n' "$1"; }

for src in "$here"/bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  section "$name"
  if [ "$quick" = 1 ]; then
    "$bin/$name" --benchmark_min_time=0.05 || status=1
  else
    "$bin/$name" || status=1
  fi
done

section "wire time of a dial-out collection (9600 bit/s, 60 ms)"
if [ "$quick" = 1 ]; then
  "$bin/wire_time" --memo-lines 100 || status=1
else
  "$bin/wire_time" || status=1
fi
section "wire time of an incremental call (20 new journal lines; 9600 bit/s 60 ms, 1200 bit/s 300 ms)"
"$bin/wire_time" --incremental || status=1
"$bin/wire_time" --incremental --bps 1200 --latency 300 || status=1

section "a full call with one JBUS reply in 50 lost (9600 bit/s, 60 ms)"
if [ "$quick" = 1 ]; then
  "$bin/wire_time" --memo-lines 100 --drop-every 50 --quiet || status=1
else
  "$bin/wire_time" --drop-every 50 --quiet || status=1
fi
section "a read whose first reply is lost, over TCP (COMM_TIMEOUT 1, 3 and 5)"
"$bin/retry_cost" || status=1

section "driver and libmodbus side by side"
if [ -x "$bin/modbus_side_by_side" ] && command -v socat >/dev/null 2>&1; then
  "$bin/modbus_side_by_side" --reads 1000 || status=1
else
  echo "skipped: needs libmodbus-dev and socat"
fi

section "one instance, 256 stations collecting at once"
if [ "$quick" = 1 ]; then
  "$bin/collect_256" --lines 600 --bps 115200 --latency 10 || status=1
else
  "$bin/collect_256" --lines 3600 --bps 115200 --latency 10 || status=1
  "$bin/collect_256" --lines 3600 --memos 2 --bps 115200 --latency 10 || status=1
fi

section "vpihost: one instance, 256 stations collecting at once"
if [ "$quick" = 1 ]; then
  "$here/bench/vpihost_256.sh" "$build/vpihost" --lines 600 || status=1
else
  "$here/bench/vpihost_256.sh" "$build/vpihost" --lines 3600 || status=1
  "$here/bench/vpihost_256.sh" "$build/vpihost" --lines 3600 --memos 2 || status=1
fi
exit $status
