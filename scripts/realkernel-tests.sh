#!/usr/bin/env bash
# The real-kernel stage: boots Debian's kernel once (scripts/realkernel.sh)
# with 4 hwsim radios and runs, inside, every test of a build that carries
# the ctest label "realkernel" (test files named realkernel_*_test.cpp), one
# after the other, since they share the radios.
#
# Usage: realkernel-tests.sh [--cac] [BUILD_DIR]     (default build/ci-native)
#   --cac   runs the tests labelled "realkernel_cac" instead: they wait for
#           real 60 s channel availability checks
# ctest's log and what the tests leave for the host (captures) go to
# BUILD_DIR/realkernel-out, the guest's exchange folder.
# Where qemu cannot run, says so in one line and exits 0; any other failure,
# also of the boot, fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."

label=realkernel
if [[ "${1:-}" == "--cac" ]]; then label=realkernel_cac; shift; fi
build=$(cd "${1:-build/ci-native}" && pwd)
out=$build/realkernel-out
# The optional CAC step may have no test in a build: that is said, not booted.
if [[ $label == realkernel_cac ]] &&
    (cd "$build" && ctest -N -L "^${label}\$" | grep -q '^Total Tests: 0$'); then
    echo "real-kernel stage: no test of this build is labelled $label"
    exit 0
fi
rm -rf "$out" && mkdir -p "$out"

started=$(date +%s)
status=0
scripts/realkernel.sh -r 4 -t 900 -x "$out" -s \
    "cd $(printf '%q' "$build") && ctest -L '^${label}\$' --output-on-failure --no-tests=error --output-log \"\$REALKERNEL_EXCHANGE/ctest.log\"" \
    2>"$out/lane.err" || status=$?
cat "$out/lane.err" >&2
if [[ $status -eq 125 ]] && grep -q '^realkernel: cannot run qemu here' "$out/lane.err"; then
    echo "real-kernel stage skipped: $(grep -m 1 '^realkernel: cannot run qemu here' "$out/lane.err" | sed 's/^realkernel: //')"
    exit 0
fi
echo "real-kernel stage: $label tests $([[ $status -eq 0 ]] && echo passed || echo "FAILED (status $status)") in $(($(date +%s) - started)) s"
exit "$status"
