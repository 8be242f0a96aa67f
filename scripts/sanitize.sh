#!/usr/bin/env bash
# The unit tier under AddressSanitizer and UndefinedBehaviorSanitizer, without recovery: the
# first invalid access, leak or undefined operation ends the run with a report and a failure.
#
#   scripts/sanitize.sh [extra gtest arguments]
#
# Builds in build/asan (CORVIDU_ASAN_BUILD overrides; CXX picks the compiler, default the
# system's c++) and runs unit_tests there. When the build also holds the fuzz replay programs
# (the fuzz/ directory is part of the build), their seed corpora are replayed under the same
# sanitizers.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${CORVIDU_ASAN_BUILD:-$root/build/asan}")
jobs=${CORVIDU_JOBS:-$(nproc 2>/dev/null || echo 4)}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# Line tables only (-g1): the reports' backtraces need no more, and the build takes a third less.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCORVIDU_IO_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target unit_tests -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

echo "sanitize: unit tier under ASan+UBSan ($build/tests/unit_tests)"
"$build/tests/unit_tests" --gtest_brief=1 "$@"

replays=()
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
for name in options_text link_receive transfer maintenance driver_interface; do
    if [[ $targets == *"${name}_replay"* ]]; then
        replays+=("$name")
    fi
done
if [[ ${#replays[@]} -gt 0 ]]; then
    cmake --build "$build" --target "${replays[@]/%/_replay}" -j "$jobs"
    for name in "${replays[@]}"; do
        echo "sanitize: fuzz seeds of $name"
        "$build/fuzz/${name}_replay" "$root/fuzz/corpus/$name"
    done
fi
echo "sanitize: clean"
