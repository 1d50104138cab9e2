#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) on a work copy of its seed corpus. Exits non-zero on the first finding;
# the crashing input is left in fuzz/findings/ to become a regression seed.
# Usage: fuzz/run_fuzzers.sh [SECONDS] [target ...]   (JOBS: build jobs)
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
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  echo "=== $t: ${seconds}s"
  if ! (cd "$(mktemp -d)" && "$OLDPWD/build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OLDPWD/fuzz/findings/$t-" \
        "$work" 2>&1 | tail -n 12); then
    echo "=== $t: FINDING (see fuzz/findings/)" >&2
    exit 1
  fi
  rm -rf "$work"
done
echo "=== fuzzers: no finding"
