#!/bin/bash
# Flash requests in flight, every wire: a firmware update and an application store at flash
# windows 1 to 32 on a local pty (corvid-sim with a 1 ms reply hold, with a modelled NOR flash
# and with an instant one), then, as root, through ser2net in RFC 2217 mode between two network
# namespaces at 20 ms and at 2 ms each way (scripts/lib/netns_wire.sh). Each wire's limits are
# measured in the same run (bench/flash_window.py). Writes OUT/*.json, OUT/report.md and the
# plot OUT/flash_window.png.
#
#   bench/flash_window.sh [--build DIR] [--out DIR] [--local-only] [--remote-only]
#                         [--firmware-kib N] [--store-kib N] [--flash-timing erase=MS,program=MS]
#                         [--net-flash] [--skip-20ms JOB:W]...
#
# --net-flash gives the probe behind ser2net the modelled flash too (the wires are then named
# "..., NOR flash" and written to OUT/net-*ms-flash.json): the network's round trips against the
# probe's own work.
# The network wires need root, ip, vde_switch, wirefilter and ser2net; without them only the
# local wires run (and the script says so). The 1 MiB update at W=1 across 20 ms each way takes
# about four minutes; --skip-20ms firmware:1 leaves it out.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/linux
out=$repo/out/flash-window
local_wires=1
remote_wires=1
firmware_kib=1024
store_kib=512
# A W25Q-class serial NOR flash, typical figures: 45 ms per 4 KiB sector erase, 0.4 ms per
# 256-byte page program.
flash_timing=erase=45,program=0.4
skip_20ms=()
net_flash=0
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --local-only) remote_wires=0; shift ;;
        --remote-only) local_wires=0; shift ;;
        --firmware-kib) firmware_kib=$2; shift 2 ;;
        --store-kib) store_kib=$2; shift 2 ;;
        --flash-timing) flash_timing=$2; shift 2 ;;
        --skip-20ms) skip_20ms+=(--skip "$2"); shift 2 ;;
        --net-flash) net_flash=1; shift ;;
        *) echo "usage: $0 [--build DIR] [--out DIR] [--local-only | --remote-only]" \
                "[--firmware-kib N] [--store-kib N] [--flash-timing erase=MS,program=MS] [--net-flash]" \
                "[--skip-20ms JOB:W]..." >&2
           exit 2 ;;
    esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
python=/usr/bin/python3
bench=$repo/bench/flash_window.py
sim=$build/sim/corvid-sim
lib=$build/libcorvidu_io.so
if [ ! -x "$sim" ] || [ ! -f "$lib" ]; then
    echo "flash_window: build $build first" >&2
    exit 1
fi
sizes=(--firmware-kib "$firmware_kib" --store-kib "$store_kib")

if [ $local_wires -eq 1 ]; then
    echo "== local pty, modelled flash ($flash_timing), 1 ms hold"
    "$python" "$bench" run --build "$build" "${sizes[@]}" --wire "pty, NOR flash" \
        --reply-delay-us 1000 --flash-timing "$flash_timing" --out "$out/pty-flash.json"
    echo "== local pty, instant flash, 1 ms hold"
    "$python" "$bench" run --build "$build" "${sizes[@]}" --wire "pty, instant flash" \
        --reply-delay-us 1000 --flash-timing none --out "$out/pty-instant.json"
fi

if [ $remote_wires -eq 1 ]; then
    missing=()
    for tool in ip vde_switch wirefilter ser2net; do
        command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
    done
    [ "$(id -u)" = 0 ] || missing+=("root")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "flash_window: the network wires cannot run, missing: ${missing[*]}" >&2
        remote_wires=0
    fi
fi

if [ $remote_wires -eq 1 ]; then
    # shellcheck source=scripts/lib/netns_wire.sh
    . "$repo/scripts/lib/netns_wire.sh"
    trap wire_down EXIT
    wire_up "cvw$$" 20
    port=3107
    dir=$wire_work/probe
    mkdir -p "$dir/ports"
    "$python" "$bench" lay-flash --build "$build" "$dir/flash.bin"
    # The probe: a USB turnaround of 1 ms, its flash instant, so that what is measured is the
    # wire; with --net-flash the modelled flash as on the pty.
    sim_args=(--ports "$dir/ports" --com 7 --flash "$dir/flash.bin" --reply-delay-us 1000 --quiet)
    net_timing=() net_name="" net_file=""
    if [ $net_flash -eq 1 ]; then
        sim_args+=(--flash-timing "$flash_timing")
        net_timing=(--sim-flash-timing "$flash_timing")
        net_name=", NOR flash"
        net_file=-flash
    fi
    start_group "$dir/sim.log" ip netns exec "$probe_ns" "$sim" "${sim_args[@]}"
    for _ in $(seq 100); do [ -e "$dir/ports/COM7" ] && break; sleep 0.05; done
    "$python" -c "
import sys; sys.path.insert(0, '$repo/tests/remote'); import remote_lab as l
open('$dir/ser2net.yaml', 'w').write(l.ser2net_config($port, '$dir/ports/COM7').replace('127.0.0.1', '10.77.0.1'))"
    start_group "$dir/ser2net.log" ip netns exec "$probe_ns" ser2net -n -u -c "$dir/ser2net.yaml"
    hex=$(printf %04X "$port")
    for _ in $(seq 100); do
        ip netns exec "$probe_ns" grep -q ":$hex 00000000:0000 0A" /proc/net/tcp && break
        sleep 0.05
    done
    for delay in 20 2; do
        [ "$delay" = 20 ] || wire_delay "$delay"
        echo "== RFC 2217 through ser2net, $delay ms each way (round trip $(wire_round_trip) ms)"
        skip=()
        [ "$delay" = 20 ] && skip=("${skip_20ms[@]}")
        ip netns exec "$user_ns" env CORVIDU_IO_LIBRARY="$lib" "$python" "$bench" run \
            --build "$build" "${sizes[@]}" --wire "ser2net, $delay ms each way$net_name" \
            --url "rfc2217://10.77.0.1:$port" --flash-file "$dir/flash.bin" --sim-hold-us 1000 \
            "${net_timing[@]}" "${skip[@]}" --out "$out/net-${delay}ms$net_file.json"
    done
fi

# Every wire whose figures are in OUT, from this run or an earlier one (--local-only and
# --remote-only runs add up).
results=()
for name in pty-flash pty-instant net-20ms net-2ms net-20ms-flash net-2ms-flash; do
    [ -f "$out/$name.json" ] && results+=("$out/$name.json")
done
[ ${#results[@]} -gt 0 ] || exit 1
"$python" "$bench" report "${results[@]}" --plot "$out/flash_window.png" | tee "$out/report.md"
echo "flash_window: report in $out/report.md, plot in $out/flash_window.png"
