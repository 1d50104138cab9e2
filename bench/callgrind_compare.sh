#!/bin/sh
# Instructions per block read and per whole collection of two builds, counted
# by callgrind, so that a comparison does not depend on the machine's load.
# Usage: bench/callgrind_compare.sh BUILD_A BUILD_B
# Each BUILD is a build folder (Release, -DVPIKTX_BENCH=ON) holding
# bench/read_bench and bench/collection_bench. Prints B / A for each.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
command -v valgrind >/dev/null 2>&1 || { echo "needs valgrind" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Inclusive instructions of the function matching $2 in callgrind output $1,
# divided by its calls: what one call costs, whatever the iteration count.
per_call() {
  callgrind_annotate --inclusive=yes --tree=caller "$1" 2>/dev/null | awk -v re="$2" '
    /^$/ { calls = 0; next }
    / < / { if (match($0, /\(([0-9,]+)x\)/)) {
              c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); calls += c } next }
    / \* / { if ($0 ~ re && calls > 0) { v = $1; gsub(",", "", v); printf "%.1f\n", v / calls; exit }
             calls = 0 }'
}

# Only the instructions inside the measured function are collected, so the
# benchmark library's own work and the set-up are left out.
run() {  # build tag program function filter-args...
  b=$1 tag=$2 prog=$3 fn=$4
  shift 4
  valgrind --tool=callgrind --callgrind-out-file="$out/$tag.out" \
    --toggle-collect="vpiktx::$fn*" "$b/bench/$prog" "$@" >"$out/$tag.log" 2>&1 ||
    { echo "$b/bench/$prog failed under callgrind:" >&2; cat "$out/$tag.log" >&2; touch "$out/failed"; }
}

for side in a b; do
  if [ "$side" = a ]; then b=$1; else b=$2; fi
  run "$b" "$side-sim" read_bench BlockRead --benchmark_filter='^BM_BlockRead120$' \
    --benchmark_min_time=0.3 &
  run "$b" "$side-canned" read_bench BlockRead --benchmark_filter='^BM_BlockRead120CannedReply$' \
    --benchmark_min_time=0.3 &
  run "$b" "$side-coll" collection_bench ReadHoroData &
  wait
  [ ! -e "$out/failed" ] || exit 1
done

printf '%-36s %14s %14s %8s\n' "instructions per call" "A" "B" "B / A"
for row in "sim:BlockRead:BlockRead over the simulator" \
           "canned:BlockRead:BlockRead, ready-made reply" \
           "coll:ReadHoroData:3600-line collection"; do
  tag=${row%%:*}; rest=${row#*:}; fn=${rest%%:*}; label=${rest#*:}
  a=$(per_call "$out/a-$tag.out" "vpiktx::$fn\\(")
  bb=$(per_call "$out/b-$tag.out" "vpiktx::$fn\\(")
  awk -v l="$label" -v a="$a" -v b="$bb" 'BEGIN { printf "%-36s %14.1f %14.1f %8.4f\n", l, a, b, b / a }'
done
