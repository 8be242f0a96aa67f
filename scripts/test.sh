#!/usr/bin/env bash
# Builds corvidu_io in both configurations and runs every test tier.
#
#   scripts/test.sh
#
# 1. Prerequisites (scripts/setup.sh: installs what is missing when run as root, otherwise
#    names it and fails).
# 2. build/linux: libcorvidu_io.so, corvid-sim, corvidctl and the tests, with g++.
#    build/win32: corvidu_io.dll and the windows tier's host program, with clang and lld for
#    the mingw-w64 i686 target (cmake/clang-mingw.cmake: PDBs beside the binaries).
#    build/win64: the same for x86-64, tested under Wine's 64-bit side. build/linux32: the
#    library, the test double and the unit tier only, as a 32-bit Release build (-m32,
#    cmake/linux-i686.cmake; -O3, whose optimiser warns where the others do not). Warnings are
#    errors in all four. The last three build side by side once build/linux is built (the
#    windows tiers use its corvid-sim). The Linux trees carry line tables only (-g1): enough for
#    the backtraces of valgrind, the sanitizers and gdb, at two thirds of the compile time.
# 3. ctest by label: unit, pty first, then every other label that build/linux knows, then any
#    test without a label; each test runs once. Then, side by side: every label of build/win32
#    and of build/win64 (windows first) and the unit label of build/linux32. A step that runs beside others writes its output to the log folder, and it
#    is shown whole when the step ends, so that the lines of steps never mix.
#    Then the package tier (tests/package/package_tier.sh: scripts/package.sh, the packages
#    installed and run), beside the sanitizer and valgrind checks.
# 4. A summary of what passed per label. Any failure, or a tier with no test to run, fails the
#    whole run.
#
# Environment: JOBS (parallel build and test jobs, default: the number of processors; passed on
# to the demo check's own build), BUILD_ROOT (default: build under the repository).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
export JOBS=$jobs  # the demo check builds a fresh clone with it
build_root=${BUILD_ROOT:-$repo/build}
linux_dir=$build_root/linux
win32_dir=$build_root/win32
win64_dir=$build_root/win64
linux32_dir=$build_root/linux32
log_dir=$build_root/test-logs
mkdir -p "$log_dir"

run_start=$(date +%s)
timings=()
summary=()
failed=0

loud() {
    local bar
    bar=$(printf '!%.0s' $(seq 1 78))
    printf '%s\n%s\n%s\n' "$bar" "$*" "$bar" >&2
}

# stage NAME COMMAND...: runs one stage, records its time; a failed stage ends the run.
stage() {
    local name=$1
    shift
    local start end
    start=$(date +%s)
    echo "==== $name"
    if ! "$@"; then
        end=$(date +%s)
        timings+=("$(printf '%-28s %5ss  FAILED' "$name" $((end - start)))")
        loud "test.sh: stage '$name' failed"
        finish 1
    fi
    end=$(date +%s)
    timings+=("$(printf '%-28s %5ss' "$name" $((end - start)))")
}

finish() {
    local status=$1
    # A step still running beside the one that failed ends before the run does.
    wait
    echo
    echo "==== timings"
    printf '  %s\n' "${timings[@]}"
    printf '  %-28s %5ss\n' "whole run" $(($(date +%s) - run_start))
    if [ ${#summary[@]} -gt 0 ]; then
        echo "==== summary per label"
        printf '  %s\n' "${summary[@]}"
    fi
    if [ "$status" -eq 0 ]; then
        echo "==== ALL TIERS PASSED"
    else
        loud "test.sh: FAILED (logs in $log_dir)"
    fi
    exit "$status"
}

# Line tables only in the Linux trees' debug information (see above).
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
configure_linux() {
    cmake -S "$repo" -B "$linux_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}"
}
build_linux() {
    cmake --build "$linux_dir" -j "$jobs"
}
# A Windows tree configured before with another toolchain file is made afresh.
fresh_windows_tree() {
    local dir=$1
    if [ -f "$dir/CMakeCache.txt" ] &&
        ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$repo/cmake/clang-mingw.cmake\$" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
}
# configure_windows DIR ARCH: a Windows tree for ARCH (i686 or x86_64). Both build the same
# targets: the DLL, corvidctl.exe, the host program and the MSVC-style import library, all that
# their windows tiers use.
configure_windows() {
    fresh_windows_tree "$1"
    cmake -S "$repo" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/clang-mingw.cmake" \
          -DMINGW_ARCH="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCORVID_SIM_EXECUTABLE="$linux_dir/sim/corvid-sim"
}
# The 32-bit Linux tree holds what the unit tier needs and nothing more, optimised as a release
# is.
configure_linux32() {
    cmake -S "$repo" -B "$linux32_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/linux-i686.cmake" \
          -DCMAKE_BUILD_TYPE=Release -DCORVIDU_IO_TOOLS=OFF -DCORVIDU_IO_FUZZ=OFF \
          -DCORVIDU_IO_BENCH=OFF
}
build_linux32() {
    cmake --build "$linux32_dir" -j "$jobs" --target corvidu_io unit_tests
}
tree_win32() { configure_windows "$win32_dir" i686 && cmake --build "$win32_dir" -j "$jobs"; }
tree_win64() { configure_windows "$win64_dir" x86_64 && cmake --build "$win64_dir" -j "$jobs"; }
tree_linux32() { configure_linux32 && build_linux32; }

# ---- Steps side by side ----
# beside NAME COMMAND...: runs a step in the background, its output into the log folder; the
# summary and timing lines that it adds come back at `joined NAME`.
declare -A beside_pids=()
beside() {
    local name=$1
    shift
    (
        summary=()
        timings=()
        failed=0
        local start=$SECONDS
        "$@" >"$log_dir/$name.out" 2>&1
        rc=$?
        timings+=("$(printf '%-28s %5ss' "$name, its own time" $((SECONDS - start)))")
        printf '%s\n' "${summary[@]}" >"$log_dir/$name.summary"
        printf '%s\n' "${timings[@]}" >"$log_dir/$name.timings"
        echo "$rc $failed" >"$log_dir/$name.status"
    ) &
    beside_pids[$name]=$!
}
# joined NAME: waits for the step, shows its output, takes in its summary and timing lines;
# its status is the step's own (a failed tier inside it also marks the run failed).
joined() {
    local name=$1 rc=1 step_failed=1 line
    wait "${beside_pids[$name]}"
    echo "---- output of $name ($log_dir/$name.out)"
    cat "$log_dir/$name.out"
    if [ -f "$log_dir/$name.status" ]; then
        read -r rc step_failed <"$log_dir/$name.status"
        while IFS= read -r line; do
            [ -n "$line" ] && summary+=("$line")
        done <"$log_dir/$name.summary"
        while IFS= read -r line; do
            [ -n "$line" ] && timings+=("$line")
        done <"$log_dir/$name.timings"
    fi
    [ "$step_failed" -ne 0 ] && failed=1
    return "$rc"
}

# Labels known to one tree, one a line.
labels_of() {
    ctest --test-dir "$1" --print-labels 2>/dev/null | sed -n 's/^  *//p' | grep -v '^$' || true
}

# Tests that some label wants run one at a time: timing-sensitive or machine-hungry ones.
jobs_for() {
    case $1 in
        bench | soak) echo 1 ;;
        *) echo "$jobs" ;;
    esac
}

# run_label DIR LABEL EXCLUDE_REGEX: the tests of LABEL not already run under an earlier label.
run_label() {
    local dir=$1 label=$2 exclude=$3
    local log=$log_dir/$(basename "$dir")-$label.log
    local args=(--test-dir "$dir" --output-on-failure -j "$(jobs_for "$label")")
    if [ "$label" = "(none)" ]; then
        args+=(-LE '.')
        # Tests without a label are welcome but not required: skip quietly when there are none.
        ctest --test-dir "$dir" -N -LE '.' | grep "Total Tests: 0" >/dev/null && return
    else
        args+=(-L "^${label}\$")
        [ -n "$exclude" ] && args+=(-LE "$exclude")
    fi
    local start end rc
    start=$(date +%s)
    echo "==== tests: $label ($(basename "$dir"))"
    ctest "${args[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    end=$(date +%s)
    local total failures
    total=$(sed -n 's/.* tests* failed out of \([0-9]*\).*/\1/p' "$log" | tail -n1)
    failures=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed.*/\1/p' "$log" | tail -n1)
    if grep -q "No tests were found" "$log" || [ -z "$total" ]; then
        total=0
    fi
    if [ "$total" -eq 0 ]; then
        # Tests without a label are welcome but not required.
        [ "$label" = "(none)" ] && return
        loud "tier '$label' has no test to run in $(basename "$dir"): it cannot run here"
        summary+=("$(printf '%-10s %-7s %s' "$label" "$(basename "$dir")" "NO TESTS: FAILED")")
        failed=1
        return
    fi
    local result
    if [ "$rc" -eq 0 ]; then
        result="passed $total/$total"
    else
        result="FAILED ${failures:-?} of $total"
        failed=1
    fi
    summary+=("$(printf '%-10s %-7s %s' "$label" "$(basename "$dir")" "$result")")
    timings+=("$(printf '%-28s %5ss' "tests: $label ($(basename "$dir"))" $((end - start)))")
}

# run_tree DIR FIRST_LABELS...: every label of the tree, the named ones first, each test once.
run_tree() {
    local dir=$1
    shift
    local known ordered=() label exclude=""
    known=$(labels_of "$dir")
    for label in "$@"; do
        ordered+=("$label")
    done
    while IFS= read -r label; do
        [ -z "$label" ] && continue
        case " ${ordered[*]} " in *" $label "*) ;; *) ordered+=("$label") ;; esac
    done <<<"$known"
    for label in "${ordered[@]}"; do
        run_label "$dir" "$label" "$exclude"
        exclude=${exclude:+$exclude|}^${label}\$
    done
    run_label "$dir" "(none)" ""
}

stage "prerequisites" "$repo/scripts/setup.sh"
stage "configure linux" configure_linux
stage "build linux" build_linux
# The other three trees side by side; each stage's time is the wait for it after the last.
beside tree-win32 tree_win32
beside tree-win64 tree_win64
beside tree-linux32 tree_linux32
stage "win32 tree (beside)" joined tree-win32
stage "win64 tree (beside)" joined tree-win64
stage "linux32 tree (beside)" joined tree-linux32

# check NAME COMMAND...: a whole-tier run of its own (sanitizers, valgrind); its result goes into
# the summary and a failure fails the run, after the other checks have had their turn.
check() {
    local name=$1
    shift
    local log=$log_dir/$name.log start end
    start=$(date +%s)
    echo "==== check: $name"
    if "$@" 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
        summary+=("$(printf '%-10s %-7s %s' "$name" linux "passed")")
    else
        summary+=("$(printf '%-10s %-7s %s' "$name" linux "FAILED (log: $log)")")
        failed=1
    fi
    end=$(date +%s)
    timings+=("$(printf '%-28s %5ss' "check: $name" $((end - start)))")
}

run_tree "$linux_dir" unit pty
# Side by side: the windows tier (and any other label of the Windows trees) for both
# architectures, each in its own Wine prefix, and the unit tier once more with 32-bit types, as
# in the shipped 32-bit DLL, as a Release build.
beside tests-win32 run_tree "$win32_dir" windows
beside tests-win64 run_tree "$win64_dir" windows
beside tests-linux32 run_label "$linux32_dir" unit ""
joined tests-win32
joined tests-win64
joined tests-linux32

# The package tier beside the checks below: scripts/package.sh on this clone, reusing the two
# Windows trees, then the packages linted, installed and run (tests/package/package_tier.sh).
tier_package() {
    if env BUILD_ROOT="$build_root" JOBS="$jobs" "$repo/tests/package/package_tier.sh"; then
        summary+=("$(printf '%-10s %-7s %s' package linux passed)")
    else
        summary+=("$(printf '%-10s %-7s %s' package linux "FAILED (log: $log_dir/package.out)")")
        failed=1
    fi
}
beside package tier_package

# The unit tier once more under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# valgrind memcheck, each with the fuzz seed corpora replayed.
check sanitize env CORVIDU_ASAN_BUILD="$build_root/asan" CORVIDU_JOBS="$jobs" \
    "$repo/scripts/sanitize.sh"
check valgrind env CORVIDU_LINUX_BUILD="$linux_dir" CORVIDU_JOBS="$jobs" "$repo/scripts/valgrind.sh"
# The thread scenarios under ThreadSanitizer (clang).
check tsan env CORVIDU_TSAN_BUILD="$build_root/tsan" CORVIDU_JOBS="$jobs" "$repo/scripts/tsan.sh"
joined package

finish "$failed"
