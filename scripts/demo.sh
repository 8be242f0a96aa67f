#!/usr/bin/env bash
# The corvidu_io demo: no probe needed. Builds what it needs into build/linux, starts the probe
# simulator corvid-sim on a pseudo-terminal as COM1, and shows
#   1. the attached probes (corvidctl list),
#   2. a host program on the public API (tools/demo/demo.cpp): DTC_IO_Open, the firmware
#      version, the features, a message sent and its echo received, DTC_IO_Close,
#   3. the decoded features and settings (corvidctl info),
#   4. a firmware update with a progress bar (corvidctl firmware).
#
# Setup first: scripts/setup.sh --demo installs what the demo needs when run as root, and names
# it and stops otherwise. Environment: JOBS (parallel build jobs, default: the number of
# processors); DEMO_CMAKE_ARGS (more arguments for configuring a new build/linux, e.g.
# -DCORVIDU_IO_TESTS=OFF for a tree that only serves the demo).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=build/linux

if ! scripts/setup.sh --demo; then
    echo "demo: the demo needs the packages named above; run scripts/setup.sh --demo as root" >&2
    exit 1
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086 # DEMO_CMAKE_ARGS is a list of arguments
    if ! cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${DEMO_CMAKE_ARGS:-}; then
        echo "demo: configuring $BUILD failed" >&2
        exit 1
    fi
fi
cmake --build "$BUILD" -j"${JOBS:-$(nproc 2>/dev/null || echo 4)}" \
    --target corvidu_io corvid-sim corvidctl corvid-demo

SIM="$BUILD/sim/corvid-sim"
CTL="$BUILD/tools/corvidctl/corvidctl"
DEMO="$BUILD/tools/corvid-demo"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/corvid-demo-XXXXXX")"
. scripts/lib/sim.sh
cleanup() {
    sim_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

# The library finds COM ports as entries of this directory; corvid-sim makes COM1 there.
export CORVIDU_IO_PORTS="$WORK/ports"
mkdir -p "$CORVIDU_IO_PORTS"
if ! sim_start "$SIM" "$WORK/sim.log" --ports "$CORVIDU_IO_PORTS" --com 1 \
        --flash "$WORK/flash.bin"; then
    echo "demo: corvid-sim did not start" >&2
    exit 1
fi

step() { printf '\n== %s\n' "$*"; }

step "corvid-sim: $(cat "$WORK/sim.log")"

step "1. The attached probes: corvidctl list"
"$CTL" list

step "2. A host program on the public API: $DEMO USB:49153 (port value 0xC000 | 1 = COM1)"
"$DEMO" USB:49153

step "3. The decoded features and settings: corvidctl --com 1 info"
"$CTL" --com 1 info

step "4. A firmware update: corvidctl --com 1 firmware firmware.bin"
head -c 196608 /dev/urandom >"$WORK/firmware.bin"
"$CTL" --com 1 firmware "$WORK/firmware.bin"

step "Done. corvidctl --help shows everything else; add --sim to any command for a simulator."
