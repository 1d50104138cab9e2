#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) on a work copy of its seed corpus, JOBS targets at a time. Exits
# non-zero when any target finds something; the crashing input is left in
# fuzz/findings/ to become a regression seed.
# Usage: fuzz/run_fuzzers.sh [SECONDS] [target ...]   (JOBS: build jobs, and targets run at once)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(address_fuzz link_fuzz collection_fuzz dat_fuzz int_fuzz)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVPIKTX_FUZZ=ON -DVPIKTX_TESTS=OFF -DVPIKTX_WERROR=ON >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${targets[@]}"
mkdir -p fuzz/findings
# One target per processor at a time: each fuzzes for its full SECONDS.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$(mktemp -d)
fuzz_one() {
  local t=$1 work run rc=0
  work=$(mktemp -d)
  run=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  (cd "$run" && "$OLDPWD/build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OLDPWD/fuzz/findings/$t-" \
     "$work") >"$logs/$t" 2>&1 || rc=$?
  rm -rf "$work" "$run"
  return $rc
}
declare -A pid_of
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
  pid_of[$t]=$!
done
found=0
for t in "${targets[@]}"; do
  rc=0
  wait "${pid_of[$t]}" || rc=$?
  echo "=== $t: ${seconds}s"
  tail -n 12 "$logs/$t"
  if [ $rc -ne 0 ]; then
    echo "=== $t: FINDING (see fuzz/findings/)" >&2
    found=1
  fi
done
rm -rf "$logs"
[ $found -eq 0 ] || exit 1
echo "=== fuzzers: no finding"
