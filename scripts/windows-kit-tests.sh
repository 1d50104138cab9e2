#!/bin/sh
# The Windows kit as a site uses it, under wine, from the unzipped Release
# zip in TOP: the demonstration; the example scripts over TCP to p200sim.exe
# and to the Linux p200sim; a dial-out collection over a COM port that wine
# maps to a socat pty joined to the Linux `p200sim --pty --modem`.
# Usage: windows-kit-tests.sh TOP LINUX-P200SIM WORK. Every wait is bounded.
# Exit status 0 when every check passes. Needs wine's WINEPREFIX set up;
# WINE names the loader of the kit's width (default: wine).
set -u
WINE=${WINE:-wine}
TOP=$1
SIM=$2
WORK=$3
failed=""
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; done' EXIT

fail() { echo "windows-kit: FAILED: $*" >&2; failed="$failed|$1"; }

# Waits up to 20 s for N lines in FILE.
lines() {
  i=0
  while [ "$(cat "$1" 2>/dev/null | wc -l)" -lt "$2" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  [ "$(cat "$1" 2>/dev/null | wc -l)" -ge "$2" ]
}

# A program of the kit, run from its folder with nothing else on the path.
kit() { (cd "$TOP" && WINEPATH= timeout 120 "$WINE" "$@"); }

rm -rf "$WORK" && mkdir -p "$WORK"

echo "=== kit: vpihost.exe demo from the unzipped zip"
if kit ./vpihost.exe demo >"$WORK/demo.txt" 2>&1 && grep -q "demo passed: every step checked" "$WORK/demo.txt"; then
  tail -1 "$WORK/demo.txt"
else
  cat "$WORK/demo.txt" >&2
  fail demo
fi

# The example scripts on stations behind tcp: lines: the set-up of the
# simulated stations (station, expect holding/coil/ack/clock) and the alarm
# call (a modem line's) are left out.
tcp_scripts() {
  name=$1
  dir=$WORK/$name
  mkdir -p "$dir"
  cp "$TOP/examples/VPIKTX.INT" "$TOP/examples/gates.db" "$dir/"
  if ! lines "$dir/tcp.txt" 3; then
    fail "$name: no stations printed"
    return
  fi
  tr -d '\r' <"$dir/tcp.txt" >"$dir/tcp-lines.txt"
  sed -e 's/^stations stations.txt/stations tcp-lines.txt/' -e '/^expect \(holding\|coil\|ack\|clock\) /d' \
    -e '/^station /d' "$TOP/examples/online.vpi" >"$dir/online.vpi"
  sed -e 's/^stations stations.txt/stations tcp-lines.txt/' -e '/^alarm /,$d' \
    "$TOP/examples/collection.vpi" >"$dir/collection.vpi"
  for script in online collection; do
    if kit ./vpihost.exe run "Z:$dir/$script.vpi" >"$dir/$script.txt" 2>&1; then
      echo "$name: $(tail -1 "$dir/$script.txt")"
    else
      cat "$dir/$script.txt" >&2
      fail "$name $script.vpi"
    fi
  done
}

echo "=== kit: the example scripts over TCP to p200sim.exe"
mkdir -p "$WORK/tcp-windows"
(cd "$TOP" && exec timeout 150 "$WINE" ./p200sim.exe --tcp 0 --port-per-station \
  --stations examples/stations.txt --exit-after 120) >"$WORK/tcp-windows/tcp.txt" 2>"$WORK/tcp-windows/sim.txt" &
pids="$pids $!"
tcp_scripts tcp-windows

echo "=== kit: the example scripts over TCP to the Linux p200sim"
mkdir -p "$WORK/tcp-linux"
timeout 150 "$SIM" --tcp 0 --port-per-station --stations "$TOP/examples/stations.txt" --exit-after 120 \
  >"$WORK/tcp-linux/tcp.txt" 2>"$WORK/tcp-linux/sim.txt" &
pids="$pids $!"
tcp_scripts tcp-linux

echo "=== kit: dial-out collection over COM5 (wine) -> socat -> p200sim --pty --modem (Linux)"
com=$WORK/com
mkdir -p "$com"
timeout 150 "$SIM" --pty --modem --guard 200 --stations "$TOP/examples/stations.txt" --exit-after 120 \
  >"$com/pty.txt" 2>"$com/sim.txt" &
pids="$pids $!"
if lines "$com/pty.txt" 1; then
  timeout 150 socat pty,raw,echo=0,link="$com/com5" "$(head -1 "$com/pty.txt")",raw,echo=0 2>"$com/socat.txt" &
  pids="$pids $!"
  i=0
  while [ ! -e "$com/com5" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  ln -sfn "$com/com5" "$WINEPREFIX/dosdevices/com5"
  cp "$TOP/examples/VPIKTX.INT" "$TOP/examples/gates.db" "$com/"
  echo "01 P200 serial:COM5:9600 init=ATZ guard=200 dial=10 number=1" >"$com/com.txt"
  cat >"$com/com.vpi" <<'VPI'
int VPIKTX.INT VPIKTX.INT
gates gates.db
stations com.txt
coldstart
expect status 0
parse
clear all
write S01_TSDATA 1
expect status 0
wait 01 30000
show values
expect values 3
expect logged S01_LEVEL 21 2026-03-05 09:05:30
expect logged S01_PULSES 291 2026-03-05 09:05:34
expect logged S01_MEMO40 12 2026-03-05 09:05:32
VPI
  if kit ./vpihost.exe --dir "Z:$com/work" run "Z:$com/com.vpi" >"$com/run.txt" 2>&1; then
    grep -A3 "show values" "$com/run.txt"
    tail -2 "$com/run.txt"
  else
    cat "$com/run.txt" >&2
    fail "COM5 collection"
  fi
  # The .DAT holds the positions of the collected files.
  if kit ./vpihost.exe dat show "Z:$com/work/VPIKTX01.DAT" >"$com/dat.txt" 2>&1 &&
     grep -q "^  01       0x0001" "$com/dat.txt"; then
    grep "^  01 " "$com/dat.txt"
  else
    cat "$com/dat.txt" >&2
    fail "COM5 .DAT"
  fi
  # The hang-up reached the simulator's modem (ATH after the escape).
  i=0
  while ! grep -q "call ended: hung up" "$com/sim.txt" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if grep -q "call connected to station 01" "$com/sim.txt" && grep -q "call ended: hung up" "$com/sim.txt"; then
    grep "call " "$com/sim.txt"
  else
    cat "$com/sim.txt" >&2
    fail "COM5 hang-up"
  fi
  rm -f "$WINEPREFIX/dosdevices/com5"
else
  fail "p200sim --pty printed no pty"
fi

if [ -n "$failed" ]; then
  echo "windows-kit: FAILED: $failed" >&2
  exit 1
fi
echo "windows-kit: all checks passed"
