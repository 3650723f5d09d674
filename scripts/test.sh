#!/usr/bin/env bash
# Builds and runs every test: a normal build with its tests and each
# benchmark once, the real-kernel tests in a qemu guest, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the AArch64 cross build under qemu-user,
# and each fuzz target for a bounded time. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --all

jobs=$(nproc)
# Most tests wait on child processes and sockets rather than compute.
test_jobs=$((jobs * 3))
fuzz_seconds=${FUZZ_SECONDS:-60}
# Unit tests only under qemu-user: children it cannot exec, netlink it cannot
# open. The registry, radio and access-point tests run hostapd as a child.
cross_exclude='^(e2e_|hapd_|process_|config_registry_|radio_channel_|radio_update_|role_ap_|dfs_|station_)'

step() { printf '\n==== %s\n' "$*"; }

step "format"
unformatted=$(git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -c 'warning:' || true)
if [[ "$unformatted" != "0" ]]; then
    git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep 'warning:' | head -n 20
    echo "clang-format: $unformatted places differ from .clang-format"; exit 1
fi

# One native build serves the tests, the real-kernel stage and the
# benchmarks: -O3, the README's benchmark build, also finds warnings -O2 does not.
step "native build"
cmake -S . -B build/ci-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRA_BUILD_BENCH=ON >/dev/null
cmake --build build/ci-native -j "$jobs"
(cd build/ci-native && ctest --output-on-failure -j "$test_jobs")

step "real kernel: Debian's kernel under qemu with hwsim radios"
scripts/realkernel-tests.sh build/ci-native

step "benchmarks, each once and briefly"
scripts/bench.sh build/ci-native

step "sanitizer build"
cmake -S . -B build/ci-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRA_SANITIZE=ON >/dev/null
cmake --build build/ci-asan -j "$jobs"
(cd build/ci-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$test_jobs")

step "AArch64 cross build"
cmake -S . -B build/ci-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
# Only what runs under qemu-user is built: the library, the simulated hostapd
# and the unit tests that are not excluded.
cross_tests=$(git ls-files 'src/test/*_test.cpp' | xargs -n 1 basename | sed 's/\.cpp$//' | grep -Ev "$cross_exclude")
cmake --build build/ci-aarch64 -j "$jobs" --target ostra_hal sim_hostapd $cross_tests
(cd build/ci-aarch64 && ctest --output-on-failure -j "$jobs" -E "$cross_exclude")
lib=$(readlink -f build/ci-aarch64/src/main/apps/ostra_hal/libostra_hal.so)
aarch64-linux-gnu-strip -o build/ci-aarch64/libostra_hal.stripped.so "$lib"
echo "stripped AArch64 libostra_hal.so: $(stat -c %s build/ci-aarch64/libostra_hal.stripped.so) bytes"

step "fuzz targets (${fuzz_seconds} s each)"
CC=clang CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTRA_BUILD_FUZZ=ON -DOSTRA_BUILD_TESTS=OFF >/dev/null
# The targets alone: the simulated router is not fuzzed.
cmake --build build/ci-fuzz -j "$jobs" --target $(git ls-files 'fuzz/*.cpp' | xargs -n 1 basename | sed 's/\.cpp$//')
shopt -s nullglob
pids=()
for source in fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    work=build/ci-fuzz/corpus-$name
    rm -rf "$work" && mkdir -p "$work"
    [[ -d fuzz/corpus/$name ]] && cp -r fuzz/corpus/$name/. "$work"/
    build/ci-fuzz/fuzz/$name -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix=build/ci-fuzz/$name- "$work" >build/ci-fuzz/$name.log 2>&1 &
    pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
        echo "fuzz target ${entry#*:} found a fault:"; tail -n 40 "build/ci-fuzz/${entry#*:}.log"
        fuzz_failed=1
    else
        echo "fuzz target ${entry#*:}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
            "build/ci-fuzz/${entry#*:}.log" || true)"
    fi
done
[[ $fuzz_failed -eq 0 ]]
step "all test runs passed"
