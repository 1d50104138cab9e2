#!/usr/bin/env bash
# The document check itself: a block that fails, an output that no longer
# matches, a sample that is not in its file and a block without a marker
# each make it fail and name the line, as does a quoted driver log line the
# driver does not log; a document that holds make it pass.
# Usage: tests/doc_check_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$(cd "$2" && pwd)
check="$src/tests/doc_check.sh"
tree=$(mktemp -d "${TMPDIR:-/tmp}/doc-check-test-XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/examples"
ln -s "$src/driver" "$tree/driver"
mkdir -p "$tree/tests" && cp "$src/tests/log_lines_check.pl" "$tree/tests/"
printf 'P200 = 01\nIFG = 0\n' > "$tree/examples/VPIKTX.INT"
bad=0
fence='```'

# name, document text, expected status, a line the check must print
expect() {
  printf '%s' "$2" > "$tree/$1.md"
  out=$(bash "$check" "$build" "$tree" "$1.md" 2>&1)
  rc=$?
  if [ $rc -ne "$3" ] || [[ $out != *"$4"* ]]; then
    echo "FAIL $1: status $rc (expected $3), output:"
    echo "$out"
    bad=1
  else
    echo "ok   $1"
  fi
}

expect holds "<!-- run -->
${fence}sh
echo one; echo two; cat examples/VPIKTX.INT
${fence}
<!-- output -->
${fence}
one
...
IFG ...
${fence}
<!-- file: examples/VPIKTX.INT -->
${fence}
IFG = 0
${fence}
<!-- text -->
${fence}
anything
${fence}
" 0 "4 marked blocks in 1 documents, 0 failing"

expect indented "Some text:

    build/vpihost demo

" 1 "indented.md:3: indented code block"

expect fails "<!-- run -->
${fence}sh
false
${fence}
" 1 "fails.md:2: block exited with status 1"

expect drifts "<!-- run -->
${fence}sh
echo two
${fence}
<!-- output -->
${fence}
one
${fence}
" 1 "drifts.md:6: the block at line 2 no longer prints 'one'"

expect order "<!-- run -->
${fence}sh
echo two; echo one
${fence}
<!-- output -->
${fence}
one
two
${fence}
" 1 "no longer prints 'two'"

expect sample "<!-- file: examples/VPIKTX.INT -->
${fence}
IFG = 10
${fence}
" 1 "sample.md:2: examples/VPIKTX.INT does not hold 'IFG = 10'"

expect unmarked "Text.

${fence}sh
build/vpihost demo
${fence}
" 1 "unmarked.md:3: fenced block without a marker"

expect logged 'Quoted: "VPIKTX> ColdStart() instance still running,
ended first", `VPIKTXnn ss: OUTCALL (on-line) wrong PLC address`,
"VPIKTX> Parse() ...", "VPIKTXnn ss:" and vpihost'"'"'s own "demo passed".
<!-- text -->
'"${fence}"'
VPIKTX> SingleWrite('"'"'07HA'"'"') time gates are read only
'"${fence}"'
' 0 "4 driver lines quoted in 1 documents, 0 not logged"

expect renamed 'A line the driver no longer logs: "VPIKTX> ERROR: header of NAME
changed while read".
' 1 "renamed.md:1: the driver logs no line \"VPIKTX> ERROR: header of NAME changed while read\""

expect blockline '<!-- text -->
'"${fence}"'
VPIKTX: station 01 '"'"'Journal de Bord'"'"' 3 lines appended while read
'"${fence}"'
' 1 "blockline.md:3: the driver logs no line"

exit $bad
