#!/usr/bin/env bash
# Rewrites the expected output beside each scenario (scenarios/NAME.expected)
# after a deliberate change of behaviour; read `git diff scenarios/` before
# committing it. Given scenario files, only those.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/router -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_BUILD_TESTS=OFF >/dev/null
cmake --build build/router >/dev/null
status=0
for scenario in "${@:-scenarios/*.json}"; do
  for file in $scenario; do
    build/router/src/sim/router/ostra_router --update-expected "$file" 2>/dev/null || {
      echo "update-expected: $file does not show what it expects" >&2
      status=1
    }
  done
done
exit $status
