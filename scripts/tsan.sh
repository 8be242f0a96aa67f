#!/usr/bin/env bash
# The thread scenarios under ThreadSanitizer. Unit tier: two threads on two probes, a poller
# beside a sender on one connection, open and close cycles with DTC_Get_Error on two threads, an
# open storm of eight threads over four probes, the link locks (calls on one link wait, on another
# run; a close waits for the call that holds its link; calls from a progress callback refused), a
# cancel from another thread during an update, a close during a waiting poll, each thread reading
# its own trail, the link capture's writer beside the calls (records side by side, a stalled file,
# a full one). Pty tier: four delayed simulators from four threads, a silent probe beside a
# healthy one. Any report (a data race, a lock-order inversion, a use of a freed block by another
# thread) ends the run with a failure.
#
#   scripts/tsan.sh [extra gtest arguments]
#
# Builds with clang++ -fsanitize=thread in build/tsan (CORVIDU_TSAN_BUILD overrides) and runs
# unit_tests there with the thread filter.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${CORVIDU_TSAN_BUILD:-$root/build/tsan}")
jobs=${CORVIDU_JOBS:-$(nproc 2>/dev/null || echo 4)}
compiler=${CORVIDU_TSAN_CXX:-clang++}
flags="-fsanitize=thread -fno-omit-frame-pointer"

if ! command -v "$compiler" >/dev/null; then
    echo "tsan: $compiler not found (install clang)" >&2
    exit 1
fi

# Line tables only (-g1): the reports' backtraces need no more, and the build takes a third less.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIDU_IO_TESTS=ON \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="${compiler/clang++/clang}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target unit_tests pty_tests corvid-sim -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

echo "tsan: thread scenarios under ThreadSanitizer ($build/tests/unit_tests)"
"$build/tests/unit_tests" --gtest_brief=1 --gtest_filter='Threads.*:CancelThreads.*:ExportLock*:LinkLocks.*:FairLock*:LinkCaptureTest.RecordsOfLinksUsedSideBySide*:LinkCaptureTest.Stall*:LinkCaptureTest.Full*' "$@"
echo "tsan: many probes over the pty ($build/tests/pty/pty_tests)"
"$build/tests/pty/pty_tests" --gtest_brief=1 --gtest_filter='ManyProbes.*' "$@"
echo "tsan: clean"
