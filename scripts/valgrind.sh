#!/usr/bin/env bash
# The unit tier under valgrind memcheck: no leak (definite or indirect), no invalid access, no
# use of an uninitialised value. Origins are not tracked, for speed; rerun with
# VALGRIND_EXTRA=--track-origins=yes to find where an uninitialised value came from.
#
#   scripts/valgrind.sh [extra gtest arguments]
#
# scripts/valgrind.supp lists what is not reported: only the test framework's own output.
# Uses build/linux's unit_tests (CORVIDU_LINUX_BUILD overrides), building it there first when
# it is missing or out of date; then replays the fuzz seed corpora when the build holds their
# replay programs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${CORVIDU_LINUX_BUILD:-$root/build/linux}")
jobs=${CORVIDU_JOBS:-$(nproc 2>/dev/null || echo 4)}

if ! command -v valgrind >/dev/null 2>&1; then
    echo "************************************************************" >&2
    echo "VALGRIND RUN SKIPPED: valgrind is not installed." >&2
    echo "************************************************************" >&2
    exit 77
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCORVIDU_IO_TESTS=ON >/dev/null
fi
cmake --build "$build" --target unit_tests -j "$jobs"

echo "valgrind: unit tier under memcheck ($build/tests/unit_tests)"
# shellcheck disable=SC2086
valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=1 --track-origins=no \
    --num-callers=30 --suppressions="$root/scripts/valgrind.supp" ${VALGRIND_EXTRA:-} \
    "$build/tests/unit_tests" --gtest_brief=1 "$@"

# The fuzz seed corpora too, when the build holds their replay programs.
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
for name in options_text link_receive transfer maintenance driver_interface; do
    [[ $targets == *"${name}_replay"* ]] || continue
    cmake --build "$build" --target "${name}_replay" -j "$jobs" >/dev/null
    echo "valgrind: fuzz seeds of $name"
    # shellcheck disable=SC2086
    valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --error-exitcode=1 --track-origins=no -q \
        ${VALGRIND_EXTRA:-} "$build/fuzz/${name}_replay" "$root/fuzz/corpus/$name"
done
echo "valgrind: clean"
