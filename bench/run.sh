#!/usr/bin/env bash
# Runs every benchmark of corvidu_io and writes the figures with the machine they ran on.
#
#   bench/run.sh [OUT_DIR]
#
# Builds bench/ as a project of its own (the library, corvid-sim and the benchmarks, no tests)
# in $CORVIDU_BENCH_BUILD (default build/bench), then:
#   1. bench_wire: messages, firmware update and application store through libcorvidu_io.so
#      against corvid-sim on a pseudo-terminal, each beside its bare read()/write() baseline,
#      in pairs, $CORVIDU_BENCH_REPETITIONS repetitions (default 9); report.py turns the
#      medians into the tables and ratios;
#   2. bench_cpu under callgrind: instructions per 556-byte chunk sent and received, and to
#      build an options record from a 100 KB options file, split by callgrind_split.py into
#      the library's own, the platform test double's and the probe model's.
# Everything lands in OUT_DIR (default out/bench): report.md, bench_wire.json, the callgrind
# profiles. Exits nonzero when a step fails; the ratio verdicts are in the report.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${CORVIDU_BENCH_BUILD:-$root/build/bench}"
out="${1:-$root/out/bench}"
reps="${CORVIDU_BENCH_REPETITIONS:-9}"
chunks="${CORVIDU_BENCH_CHUNKS:-2000}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

need() {
    command -v "$1" >/dev/null 2>&1 || { echo "bench/run.sh: $1 is missing ($2)" >&2; exit 2; }
}
need cmake "to build"
need python3 "for the report"
need valgrind "for the instruction counts (apt-get install valgrind)"
need callgrind_annotate "comes with valgrind"

echo "== build ($build)"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/cmake.log" 2>&1 ||
    { cat "$out/cmake.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target bench_wire bench_cpu >>"$out/cmake.log" 2>&1 ||
    { tail -40 "$out/cmake.log" >&2; exit 1; }

report="$out/report.md"
{
    echo "# corvidu_io benchmark run"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    hypervisor="$(lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -1)"
    if [ -n "$hypervisor" ]; then where="virtual machine on $hypervisor"; else where="bare metal"; fi
    echo "- cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs, $where"
    echo "- kernel: $(uname -sr)"
    echo "- compiler: $(c++ --version | head -1); build type RelWithDebInfo"
    echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
} >"$report"

echo "== bench_wire ($reps repetitions)"
(cd "$out" && "$build/bench_wire" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/bench_wire.json" --benchmark_out_format=json) | tee "$out/bench_wire.txt"
{
    echo "## Against the wire"
    echo
    echo "Command: \`bench/run.sh\` (bench_wire --benchmark_repetitions=$reps" \
         "--benchmark_report_aggregates_only=true)"
    echo
    python3 "$here/report.py" "$out/bench_wire.json" || true
    echo
} >>"$report"

echo "== bench_cpu under callgrind"
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.chunks" \
    --toggle-collect=bench_measured_chunks --compress-strings=no --compress-pos=no \
    "$build/bench_cpu" chunks "$chunks" 2>"$out/callgrind.chunks.log"
python3 "$here/make_options_file.py" 100000 "$out/options-100k.cfg"
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.options" \
    --toggle-collect=bench_measured_options --compress-strings=no --compress-pos=no \
    "$build/bench_cpu" options "$out/options-100k.cfg" 2>"$out/callgrind.options.log"
{
    echo "## Instructions (callgrind, unit tier: platform test double, probe model in process)"
    echo
    echo "Per 556-byte chunk: DTC_IO_Send of 556 bytes, DTC_IO_Receive_Ready (one poll)," \
         "DTC_IO_Receive of the echo; $chunks chunks."
    echo "Command: \`valgrind --tool=callgrind --toggle-collect=bench_measured_chunks" \
         "--compress-strings=no --compress-pos=no bench_cpu chunks $chunks\`"
    echo
    echo '```'
    python3 "$here/callgrind_split.py" "$out/callgrind.chunks" "$root" "$chunks" 10
    echo '```'
    echo
    echo "One options record (instance 0) from a 100000-byte qvcorvidopts.cfg" \
         "(bench/make_options_file.py 100000)."
    echo "Command: \`valgrind --tool=callgrind --toggle-collect=bench_measured_options" \
         "--compress-strings=no --compress-pos=no bench_cpu options options-100k.cfg\`"
    echo
    echo '```'
    python3 "$here/callgrind_split.py" "$out/callgrind.options" "$root" 1 10
    echo '```'
    echo
    echo "By the size of the options file (instructions for one record, all parts; wall time of"
    echo "one record without valgrind, median and slowest of 200 runs: \`bench_cpu options FILE 200\`):"
    echo
    echo "| file bytes | instructions | median us | slowest us |"
    echo "|---|---|---|---|"
    for size in 10000 25000 50000 100000; do
        python3 "$here/make_options_file.py" "$size" "$out/options-$size.cfg"
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.options-$size" \
            --toggle-collect=bench_measured_options "$build/bench_cpu" options \
            "$out/options-$size.cfg" >/dev/null 2>"$out/callgrind.options-$size.log"
        timed=$("$build/bench_cpu" options "$out/options-$size.cfg" 200 |
            sed -n 's/.*median \([0-9.]*\) us, slowest \([0-9.]*\) us.*/\1 | \2/p')
        echo "| $size | $(sed -n 's/^summary: *//p' "$out/callgrind.options-$size") | $timed |"
    done
} >>"$report"

echo
cat "$report"
echo
echo "bench/run.sh: report in $report"
