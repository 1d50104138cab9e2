#!/usr/bin/env bash
# The include check refuses what it should: on a copy of the tree, an upward
# include, a platform library reaching into the driver and a missing header
# each fail it with their own line, and the copy as it is passes.
# Usage: tests/include_check_test.sh SOURCE_DIR
set -uo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs"
  cp -r "$source/driver" "$source/platform" "$source/station" "$source/tools" \
    "$source/include" "$work/tree/"
  cp "$source/docs/design.md" "$work/tree/docs/"
}

# expect NAME FILE LINE-TO-ADD EXPECTED-OUTPUT-LINE
expect() {
  fresh
  printf '%s\n' "$3" >> "$work/tree/$2"
  local out
  out=$(bash "$source/tests/include_check.sh" "$work/tree" 2>&1)
  local rc=$?
  if [[ $rc == 0 ]] || ! grep -qF -- "$4" <<< "$out"; then
    echo "FAIL $1: exit $rc, wanted a line containing: $4"
    echo "$out" | tail -3
    status=1
  fi
}

fresh
if ! bash "$source/tests/include_check.sh" "$work/tree" > "$work/out" 2>&1; then
  echo "FAIL the copy as it is:"; tail -3 "$work/out"; status=1
fi

expect "upward include" driver/jbus/read.cpp '#include "connect/connect.h"' \
  "driver/jbus may not include driver/connect/connect.h"
expect "cycle through history" driver/history/log_record.cpp '#include "frame/frame.h"' \
  "driver/history may not include driver/frame/frame.h"
expect "platform into driver" platform/mdmlnk/mdmlnk.cpp '#include "host/host.h"' \
  "platform/mdmlnk may not include driver/host/host.h"
expect "missing header" driver/address/parser.cpp '#include "address/gone.h"' \
  "includes \"address/gone.h\", which is no file of the tree"

[[ $status == 0 ]] && echo "include_check refuses each bad include"
exit $status
