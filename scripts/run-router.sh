#!/usr/bin/env bash
# Builds the library and the simulated router, then plays a scenario
# (default: scenarios/default.json). Extra arguments go to the router,
# e.g. --json - for JSON lines or --real-time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/router -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_BUILD_TESTS=OFF >/dev/null
cmake --build build/router >/dev/null
exec build/router/src/sim/router/ostra_router "$@"
