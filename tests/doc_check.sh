#!/usr/bin/env bash
# Runs the documents: every fenced block of the given Markdown files carries
# a marker on the line before its opening fence, and the marked blocks are
# run or compared.
#
#   <!-- run -->              a shell block: run with bash -e in the
#                             document's working directory
#   <!-- output -->           right after a run block: what it prints; each
#                             line shown must come out, in this order (lines
#                             between may be left out; a line "..." says so;
#                             a line ending in "..." stands for every line
#                             that begins with the text before it)
#   <!-- file: PATH -->       a sample of the file PATH of the source tree:
#                             each line shown is in the file, in this order
#   <!-- norun: REASON -->    a command a reader runs that this check cannot
#                             (it builds the tree, needs a modem, ...)
#   <!-- text -->             not a command: a syntax, a listing, a layout
#
# And every driver log line they quote, in prose or in a block, must be one
# the driver logs (tests/log_lines_check.pl), where the driver's sources
# are beside the documents (not for an installed package's guides).
#
# Each document gets a new temporary directory holding `build` (a link to
# the build directory) and a copy of `examples`, so the blocks run as written
# from the top of the tree; PATH starts with the build directory. A block
# fails when it exits non-zero or runs longer than 120 s.
# Usage: tests/doc_check.sh BUILD_DIR SOURCE_DIR FILE.md...
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
shift 2
failures=0
blocks=0

fail() {
  echo "$1: $2" >&2
  failures=$((failures + 1))
}

# Lines of $2 (expected) must appear in $1 (actual) in order; "..." lines and
# trailing blanks do not count. Prints the first missing line.
in_order() {
  local actual=$1 expected=$2 want got found
  local -a have
  mapfile -t have < <(printf '%s\n' "$actual" | sed 's/[[:space:]]*$//')
  local i=0
  while IFS= read -r want; do
    want=${want%"${want##*[![:space:]]}"}
    [ "$want" = "..." ] && continue
    found=0
    while [ $i -lt ${#have[@]} ]; do
      got=${have[$i]}
      i=$((i + 1))
      if [ "$got" = "$want" ]; then found=1; break; fi
      if [[ $want == *... && $got == "${want%...}"* ]]; then found=1; break; fi
    done
    if [ $found -eq 0 ]; then
      printf '%s\n' "$want"
      return 1
    fi
  done < <(printf '%s' "$expected")
  return 0
}

for doc in "$@"; do
  path="$source/$doc"
  [ -f "$path" ] || { fail "$doc" "no such document"; continue; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/doc-check-XXXXXX")
  ln -s "$build" "$work/build"
  cp -r "$source/examples" "$work/examples"
  mapfile -t lines < "$path"
  n=${#lines[@]}
  marker=""
  markerLine=0
  lastOutput=""
  lastRunLine=0
  i=0
  prev=""
  lastText=""
  while [ $i -lt $n ]; do
    line=${lines[$i]}
    i=$((i + 1))
    # An indented code block (four blanks after a blank line, outside a list)
    # escapes the markers: every block is fenced.
    if [[ -z ${prev//[[:space:]]/} && $line =~ ^\ {4}[^[:space:]] && ! $lastText =~ ^[[:space:]]*([-*+]|[0-9]+\.)[[:space:]] && ! $lastText =~ ^[[:space:]] ]]; then
      fail "$doc:$i" "indented code block: fence it and mark it (run, output, file:, norun:, text)"
    fi
    prev=$line
    [ -n "${line//[[:space:]]/}" ] && lastText=$line
    if [[ $line =~ ^\<!--\ (run|output|text|norun:.*|file:\ *[^ ]+)\ --\>$ ]]; then
      marker=${BASH_REMATCH[1]}
      markerLine=$i
      continue
    fi
    if [[ $line == '```'* ]]; then
      start=$i
      body=""
      closed=0
      while [ $i -lt $n ]; do
        l=${lines[$i]}
        i=$((i + 1))
        if [[ $l == '```' ]]; then closed=1; break; fi
        body+="$l"$'\n'
      done
      [ $closed -eq 1 ] || { fail "$doc:$start" "fenced block not closed"; break; }
      if [ -z "$marker" ] || [ $markerLine -ne $((start - 1)) ]; then
        fail "$doc:$start" "fenced block without a marker on the line before (run, output, file:, norun:, text)"
        marker=""
        continue
      fi
      blocks=$((blocks + 1))
      case "$marker" in
        run)
          lastOutput=$(cd "$work" && PATH="$build:$PATH" timeout 120 bash -e -o pipefail -c "$body" 2>&1)
          rc=$?
          lastRunLine=$start
          if [ $rc -ne 0 ]; then
            fail "$doc:$start" "block exited with status $rc; it printed:"
            printf '%s\n' "$lastOutput" | tail -20 >&2
          fi ;;
        output)
          if [ $lastRunLine -eq 0 ]; then
            fail "$doc:$start" "output block without a run block before it"
          elif ! missing=$(in_order "$lastOutput" "$body"); then
            fail "$doc:$start" "the block at line $lastRunLine no longer prints '$missing'; it printed:"
            printf '%s\n' "$lastOutput" | tail -20 >&2
          fi
          lastRunLine=0 ;;
        file:*)
          sample=${marker#file:}
          sample=${sample# }
          if [ ! -f "$source/$sample" ]; then
            fail "$doc:$start" "no file $sample"
          elif ! missing=$(in_order "$(cat "$source/$sample")" "$body"); then
            fail "$doc:$start" "$sample does not hold '$missing' (in this order)"
          fi ;;
      esac
      marker=""
    fi
  done
  rm -rf "$work"
done
echo "doc check: $blocks marked blocks in $# documents, $failures failing"
# The driver's log lines they quote, against its format strings.
# Only where the driver's sources are: an installed package's guides have
# none to hold their quotes against.
if [ -d "$source/driver" ]; then
  perl "$source/tests/log_lines_check.pl" "$source" "$@" || failures=$((failures + 1))
fi
[ $failures -eq 0 ]
