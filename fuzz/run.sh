#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer + UndefinedBehaviorSanitizer, no
# recovery) and runs one of them, or all, for a given time.
#
#   fuzz/run.sh TARGET SECONDS     TARGET: options_text, link_receive, transfer, maintenance,
#                                  driver_interface, telnet_codec, port_map, or all (one after
#                                  the other)
#   fuzz/run.sh --build-only
#
# Environment: CORVIDU_FUZZ_BUILD  build directory (default: build/fuzz in the source tree)
#              CORVIDU_FUZZ_CXX    the clang++ to use (default: clang++)
#              CORVIDU_FUZZ_NO_BUILD=1  run what is built, do not (re)build
#              CORVIDU_FUZZ_JOBS   parallel compile jobs (default: 4)
#
# Each run starts from the committed seeds (fuzz/corpus/TARGET, never written to) and a working
# corpus kept in the build directory; a crash leaves its input under
# BUILD/runs/TARGET/artifacts/ and makes the script fail. Exit 77 when clang's libFuzzer is
# missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${CORVIDU_FUZZ_BUILD:-$root/build/fuzz}")
cxx=${CORVIDU_FUZZ_CXX:-clang++}
all_targets=(options_text link_receive transfer maintenance driver_interface telnet_codec port_map)

usage() {
    echo "usage: $0 TARGET|all SECONDS | --build-only" >&2
    echo "targets: ${all_targets[*]}" >&2
    exit 2
}

# Longest input per target: the options file may be long (the reading stops at 100 KiB).
max_len() {
    case "$1" in
        options_text) echo 16384 ;;
        *) echo 8192 ;;
    esac
}

require_libfuzzer() {
    local scratch
    scratch=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        >"$scratch/probe.cpp"
    if ! command -v "$cxx" >/dev/null 2>&1 ||
        ! "$cxx" -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" \
            >/dev/null 2>&1; then
        rm -rf "$scratch"
        echo "************************************************************************" >&2
        echo "FUZZING SKIPPED: '$cxx' cannot link -fsanitize=fuzzer,address,undefined." >&2
        echo "Install clang with compiler-rt (libFuzzer) or set CORVIDU_FUZZ_CXX." >&2
        echo "************************************************************************" >&2
        exit 77
    fi
    rm -rf "$scratch"
}

build_targets() {
    require_libfuzzer
    mkdir -p "$build"
    cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log" >&2; exit 1; }
    cmake --build "$build" -j "${CORVIDU_FUZZ_JOBS:-4}"
}

# Runs one target; prints one summary line; fails on a crash, a leak, a hang or a failed check.
run_target() {
    local name=$1 seconds=$2
    local exe="$build/${name}_fuzzer"
    local work="$build/runs/$name"
    [[ -x "$exe" ]] || { echo "fuzz: $exe is not built" >&2; return 1; }
    mkdir -p "$work/corpus" "$work/artifacts"
    local log="$work/last.log"
    local status=0
    "$exe" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$root/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [[ $status -ne 0 ]]; then
        echo "fuzz: $name FAILED (exit $status) after ${runs:-?} executions; log: $log" >&2
        grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
        return 1
    fi
    echo "fuzz: $name: ${runs:-?} executions in ${seconds} s, 0 crashes" \
        "(corpus $(find "$work/corpus" -type f | wc -l) entries)"
}

[[ $# -ge 1 ]] || usage
if [[ $1 == --build-only ]]; then
    build_targets
    exit 0
fi
[[ $# -eq 2 ]] || usage
target=$1
seconds=$2
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || usage
if [[ $target == all ]]; then
    targets=("${all_targets[@]}")
else
    [[ " ${all_targets[*]} " == *" $target "* ]] || usage
    targets=("$target")
fi

if [[ ${CORVIDU_FUZZ_NO_BUILD:-0} != 1 ]]; then
    build_targets
else
    require_libfuzzer
fi
failed=0
for name in "${targets[@]}"; do
    run_target "$name" "$seconds" || failed=1
done
exit $failed
