#!/bin/sh
# One session, the same bytes: runs the demo session of the Linux vpihost
# and of a Windows kit's vpihost.exe (under $WINE, default wine64), each in
# a folder it keeps, and compares what a host would keep of it: the .DAT
# file byte for byte, and every record and value the demo shows as logged
# or read (gate, value, time stamp).
# Usage: same-session.sh LINUX-VPIHOST KIT-FOLDER WORK. Needs WINEPREFIX.
# Exit status 0 when both demos pass and all of it is the same.
set -u
LINUX=$1
KIT=$2
WORK=$3
WINE=${WINE:-wine64}
rm -rf "$WORK" && mkdir -p "$WORK"
failed=""

"$LINUX" demo --dir "$WORK/linux" >"$WORK/linux.txt" 2>&1 || failed="$failed linux-demo"
(cd "$KIT" && WINEPATH= timeout 300 "$WINE" ./vpihost.exe demo --dir "Z:$WORK/windows") \
  >"$WORK/windows.txt" 2>&1 || failed="$failed windows-demo"

# Lines of a gate address (7 hex digits), its value and, for a record, its stamp.
for side in linux windows; do
  tr -d '\r' <"$WORK/$side.txt" | grep -E '^    [0-9A-F]{7}  ' >"$WORK/$side-values.txt" || true
done
n=$(wc -l <"$WORK/linux-values.txt")
stamped=$(grep -cE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' "$WORK/linux-values.txt")
if [ "$stamped" -eq 0 ]; then
  echo "same-session: the Linux demo showed no logged record" >&2
  failed="$failed no-records"
elif ! diff "$WORK/linux-values.txt" "$WORK/windows-values.txt" >"$WORK/values.diff"; then
  echo "same-session: the values and stamps differ (Linux <, Windows >):" >&2
  cat "$WORK/values.diff" >&2
  failed="$failed values"
fi

dats=$(cd "$WORK/linux" 2>/dev/null && ls ./*.DAT 2>/dev/null)
[ -n "$dats" ] || { echo "same-session: the Linux demo left no .DAT" >&2; failed="$failed no-dat"; }
for dat in $dats; do
  if cmp "$WORK/linux/$dat" "$WORK/windows/$dat"; then
    echo "same-session: ${dat#./}: $(wc -c <"$WORK/linux/$dat") bytes, the same"
  else
    failed="$failed ${dat#./}"
  fi
done

if [ -n "$failed" ]; then
  echo "same-session: FAILED:$failed (outputs in $WORK)" >&2
  exit 1
fi
echo "same-session: $n values ($stamped records with their stamps) and the .DAT the same on Linux and Windows (64-bit)"
