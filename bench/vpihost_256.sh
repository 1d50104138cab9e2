#!/usr/bin/env bash
# vpihost with one instance and 256 simulated stations collecting at once:
# every station behind a modelled modem (115200 bit/s, 10 ms), a journal of
# LINES records and MEMOS memo files of as many, dialled through its I gate
# by 32 host threads. vpihost prints the peak resident memory and threads;
# the run fails when a record was not logged.
# Usage: bench/vpihost_256.sh VPIHOST [--lines N] [--memos N]
set -euo pipefail
vpihost=$1
shift
lines=3600
memos=0
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=$2; shift 2 ;;
    --memos) memos=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/vpihost-256-XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf 'COMM_TIMEOUT = 5\n' > "$dir/VPIKTX.INT"
: > "$dir/gates.db"
: > "$dir/stations.txt"
for s in $(seq 0 255); do
  st=$(printf '%02X' "$s")
  files="file=1:$lines:0x1000 fill=1:$lines:0x10"
  printf '*  S%s_V   %s30010 0 1 1 1 0\n*  S%s_I   %sI0000 0 1 1 1 0\n' "$st" "$st" "$st" "$st" >> "$dir/gates.db"
  for m in $(seq 1 "$memos"); do
    number=$(printf '0x%04X' $((0x40 + m)))
    files="$files file=$number:$lines:$(printf '0x%04X' $((0x1000 + m * 0x1000))) fill=$number:$lines"
    printf '*  S%s_M%d  %s3%04X 0 1 1 1 0\n' "$st" "$m" "$st" $((0x40 + m)) >> "$dir/gates.db"
  done
  printf '%s P200 sim clock=2026-03-05T09:00:00 link=115200:10 %s\n' "$st" "$files" >> "$dir/stations.txt"
done
cat > "$dir/collect.vpi" <<SCRIPT
int VPIKTX.INT VPIKTX.INT
gates gates.db
stations stations.txt
coldstart
expect status 0
parse
keep off
print 256 stations, journal and $memos memo files of $lines lines each, 115200 bit/s, 10 ms
collect all threads=32 ms=1200000
expect values $((256 * lines * (memos + 1)))
SCRIPT
"$vpihost" run "$dir/collect.vpi" --dir "$dir/work" | grep -E "^  (collect|256)|passed|FAILED|expect failed"
