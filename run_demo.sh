#!/usr/bin/env bash
# Installs the build's Debian packages when they are missing, builds the
# driver, the host program and the station simulator, then runs the demo: the
# driver loaded as the host loads it, against three simulated stations.
# Environment: JOBS (parallel build jobs, default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
generator=(-G Ninja)
[ -f build/CMakeCache.txt ] && generator=()   # keeps the generator it has
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target vpihost vpiktx p200sim
exec ./build/vpihost demo "$@"
