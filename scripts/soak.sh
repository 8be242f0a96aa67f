#!/usr/bin/env bash
# The full soak of the pty tier: libcorvidu_io.so against corvid-sim on a pseudo-terminal.
#
#   scripts/soak.sh
#
# Runs the three soak tests of tests/pty/soak_test.cpp at their full counts, each in its own
# process at the same time (each serves its own simulator in its own ports directory), and
# says how long each took. The counts can be changed through the environment:
#
#   CORVIDU_SOAK_MESSAGES        messages through the echo            (full run: 100000)
#   CORVIDU_SOAK_FAULT_MESSAGES  messages with faults planted          (full run: 100000)
#   CORVIDU_SOAK_FAULTS          faults planted among them             (full run: 1000)
#   CORVIDU_SOAK_CYCLES          open and close cycles                 (full run: 10000)
#   CORVIDU_SOAK_SEED            seed of sizes and faults              (default: random, logged)
#
# The open and close cycles take about a second each (the port's settle pause at open), so the
# full run lasts close to three hours. Logs go to $CORVIDU_SOAK_LOGS (default build/soak-logs).
# Uses build/linux (CORVIDU_LINUX_BUILD overrides), building pty_tests and corvid-sim there
# first. Exit status 0 when all three passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${CORVIDU_LINUX_BUILD:-$root/build/linux}")
logs=$(realpath -m "${CORVIDU_SOAK_LOGS:-$root/build/soak-logs}")
jobs=${CORVIDU_JOBS:-$(nproc 2>/dev/null || echo 4)}

export CORVIDU_SOAK_MESSAGES=${CORVIDU_SOAK_MESSAGES:-100000}
export CORVIDU_SOAK_FAULT_MESSAGES=${CORVIDU_SOAK_FAULT_MESSAGES:-100000}
export CORVIDU_SOAK_FAULTS=${CORVIDU_SOAK_FAULTS:-1000}
export CORVIDU_SOAK_CYCLES=${CORVIDU_SOAK_CYCLES:-10000}
export CORVIDU_SOAK_SEED=${CORVIDU_SOAK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCORVIDU_IO_TESTS=ON >/dev/null
fi
cmake --build "$build" --target pty_tests corvid-sim -j "$jobs"
tests="$build/tests/pty/pty_tests"
mkdir -p "$logs"

echo "soak: seed $CORVIDU_SOAK_SEED; $CORVIDU_SOAK_MESSAGES messages," \
    "$CORVIDU_SOAK_FAULT_MESSAGES with $CORVIDU_SOAK_FAULTS faults, $CORVIDU_SOAK_CYCLES cycles"
echo "soak: logs in $logs"

declare -A pids
for name in RandomMessagesComeBackByteIdentical RandomFaultsFailWithMinusOneAndTheConnectionGoesOn \
    OpenCloseCyclesLeaveMemoryAndDescriptorsAsTheyWere; do
    (
        start=$(date +%s)
        status=0
        "$tests" --gtest_filter="Soak.$name" >"$logs/$name.log" 2>&1 || status=$?
        echo "soak: $name: exit $status after $(($(date +%s) - start)) s" >>"$logs/$name.log"
        exit "$status"
    ) &
    pids[$name]=$!
done

failed=0
for name in "${!pids[@]}"; do
    if wait "${pids[$name]}"; then
        result=passed
    else
        result=FAILED
        failed=1
    fi
    grep -h '^soak:' "$logs/$name.log" || true
    echo "soak: $name $result"
done
exit "$failed"
