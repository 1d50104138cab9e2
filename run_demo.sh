#!/usr/bin/env bash
# Builds the driver and the host program, then runs the demo: the driver
# loaded as the host loads it, against three simulated stations.
set -euo pipefail
cd "$(dirname "$0")"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target vpihost vpiktx
exec ./build/vpihost demo "$@"
