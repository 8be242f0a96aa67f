#!/bin/bash
# A lab network is not loopback: the remote firmware update and a 64 KiB message echo through
# ser2net (RFC 2217, labgrid's configuration) between two network namespaces, over a link that
# delays each direction by 20 ms with 5 ms of jitter (vde_switch and wirefilter), and again
# with 1 % of the packets dropped each way on top (nftables). Byte for byte, no reply time-out
# taken; prints the times.
#
#   scripts/remote-faults.sh [--build build/linux] [--image-kib 16] [--delay 20+5] [--loss 1]
#
# Needs root (network namespaces), ip, vde_switch, wirefilter, nft, ser2net, python3, and the
# Linux tree (libcorvidu_io.so, corvid-sim). The namespaces and addresses (10.77.0.1 for the
# probe's host, 10.77.0.2 for the user's) are this run's own, and go with it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/linux
image_kib=16
delay=20+5
loss=1
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --image-kib) image_kib=$2; shift 2 ;;
        --delay) delay=$2; shift 2 ;;
        --loss) loss=$2; shift 2 ;;
        *) echo "usage: $0 [--build DIR] [--image-kib N] [--delay MS+JITTER] [--loss PERCENT]" >&2
           exit 2 ;;
    esac
done
[[ $image_kib =~ ^[0-9]+$ && $loss =~ ^[0-9]+$ && $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] || {
    echo "remote-faults: bad number" >&2; exit 2; }

missing=()
for tool in ip vde_switch wirefilter nft ser2net python3; do
    command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
done
[ "$(id -u)" = 0 ] || missing+=("root")
if [ ${#missing[@]} -gt 0 ]; then
    echo "remote-faults: cannot run, missing: ${missing[*]} (scripts/setup.sh installs them)" >&2
    exit 1
fi
sim=$build/sim/corvid-sim
lib=$build/libcorvidu_io.so
if [ ! -x "$sim" ] || [ ! -f "$lib" ]; then
    echo "remote-faults: build $build first" >&2
    exit 1
fi

# shellcheck source=scripts/lib/netns_wire.sh
. "$repo/scripts/lib/netns_wire.sh"
trap wire_down EXIT
wire_up "cvf$$" "$delay"
work=$wire_work
rtt=$(wire_round_trip)
echo "remote-faults: link up, delay $delay ms each way, round trip ${rtt} ms (best of 5)"

# ---- one round: corvid-sim and ser2net on the probe's host, the library on the user's ----
run_round() {
    local name=$1 dir=$work/$2 port=$3
    mkdir -p "$dir/ports"
    python3 -c "
import sys; sys.path.insert(0, '$repo/tests/remote'); import remote_lab as l
open('$dir/firmware.bin', 'wb').write(l.pattern($image_kib * 1024, 1))
open('$dir/ser2net.yaml', 'w').write(l.ser2net_config($port, '$dir/ports/COM7').replace('127.0.0.1', '10.77.0.1'))"
    start_group "$dir/sim.log" ip netns exec "$probe_ns" "$sim" --ports "$dir/ports" --com 7 \
        --flash "$dir/flash.bin" --trace "$dir/trace.log" --quiet
    local sim_group=$started
    for _ in $(seq 100); do [ -e "$dir/ports/COM7" ] && break; sleep 0.05; done
    start_group "$dir/ser2net.log" ip netns exec "$probe_ns" ser2net -n -u -c "$dir/ser2net.yaml"
    local ser2net_group=$started
    local hex
    hex=$(printf %04X "$port")
    for _ in $(seq 100); do
        ip netns exec "$probe_ns" grep -q ":$hex 00000000:0000 0A" /proc/net/tcp && break
        sleep 0.05
    done
    local started_s=$SECONDS
    local result
    result=$(ip netns exec "$user_ns" env CORVIDU_IO_LIBRARY="$lib" \
        python3 "$repo/tests/remote/remote_faults.py" "rfc2217://10.77.0.1:$port" \
        "$dir/firmware.bin") || { echo "remote-faults: $name failed"; tail -5 "$dir/trace.log"; exit 1; }
    kill -TERM -- "-$ser2net_group" "-$sim_group"
    for _ in $(seq 100); do kill -0 -- "-$sim_group" 2> /dev/null || break; sleep 0.05; done
    python3 -c "
import sys; sys.path.insert(0, '$repo/tests/remote'); import remote_lab as l
image = open('$dir/firmware.bin', 'rb').read(); flash = open('$dir/flash.bin', 'rb').read()
w = l.wrapped_firmware(image)
sys.exit(0 if flash[0x200000:0x200000 + len(w)] == w else 'the flash differs from the image')"
    local repeats
    repeats=$(grep -c "repeat\|refused" "$dir/trace.log" || true)
    echo "remote-faults: $name: $result (round $((SECONDS - started_s)) s, flash byte for byte," \
         "$repeats refused or repeated frames)"
}

run_round "delay $delay" delay 3007
ip netns exec "$user_ns" nft -f - << NFT
table inet faults {
    chain in { type filter hook input priority 0; numgen random mod 100 < $loss drop; }
    chain out { type filter hook output priority 0; numgen random mod 100 < $loss drop; }
}
NFT
run_round "delay $delay, loss $loss %" loss 3008
