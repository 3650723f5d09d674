#!/usr/bin/env bash
# Runs every benchmark program of a build and fails if one of them fails or
# reports an error (a benchmark that could not measure what it names). CI
# runs each once, briefly; give a longer minimum time for figures.
#
# Usage: scripts/bench.sh [BUILD_DIR] [MIN_SECONDS]    (default build/ci-native 0.01)
# The build needs -DOSTRA_BUILD_BENCH=ON. Each program's results also go to
# BUILD_DIR/bench/NAME.json.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/ci-native}
min_seconds=${2:-0.01}
shopt -s nullglob
programs=("$build"/bench/*_bench)
if [[ ${#programs[@]} -eq 0 ]]; then
    echo "no benchmark programs in $build/bench (configure with -DOSTRA_BUILD_BENCH=ON)"
    exit 1
fi

failed=0
for program in "${programs[@]}"; do
    name=$(basename "$program")
    results=$build/bench/$name.json
    rm -f "$results"
    status=0
    "$program" --benchmark_min_time="$min_seconds" --benchmark_out="$results" \
        --benchmark_out_format=json || status=$?
    if [[ $status -ne 0 ]]; then
        echo "benchmark $name failed (exit status $status)"
        failed=1
    elif [[ ! -s $results ]] || grep -q '"error_occurred": true' "$results"; then
        echo "benchmark $name reported an error:"
        grep -o '"name": "[^"]*"\|"error_message": "[^"]*"' "$results" || true
        failed=1
    fi
done
exit "$failed"
