#!/usr/bin/env bash
# The bash and Python starters of corvid-sim: each brings one up and learns its pty, port entry
# and pid, stops it (its entries go), and learns at once of one that ends before serving.
#   check_starters.sh CORVID_SIM SOURCE_DIR
set -uo pipefail
SIM="$1"
SRC="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/corvid-starters-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
failures=0
check() {  # check TEXT COMMAND...: COMMAND must succeed
    local text="$1"
    shift
    if "$@"; then echo "ok: $text"; else echo "FAILED: $text"; failures=$((failures + 1)); fi
}

# ---- bash: scripts/lib/sim.sh
. "$SRC/scripts/lib/sim.sh"
mkdir -p "$WORK/ports"
check "sim_start brings up COM4" sim_start "$SIM" "$WORK/bash.out" --ports "$WORK/ports" --com 4
check "SIM_COM is 4" test "$SIM_COM" = 4
check "SIM_PORT is the entry" test "$SIM_PORT" = "$WORK/ports/COM4"
check "the entry points at SIM_PTY" test "$(readlink "$SIM_PORT")" = "$SIM_PTY"
check "SIM_PTY is a terminal" test -c "$SIM_PTY"
check "SIM_PID is running" kill -0 "$SIM_PID"
pid="$SIM_PID"
sim_stop
check "sim_stop ends it" bash -c "! kill -0 $pid 2>/dev/null"
check "its entries are gone" test ! -e "$WORK/ports/COM4" -a ! -e "$WORK/ports/COM4.name"
start=$SECONDS
if sim_start "$SIM" "$WORK/bash-bad.out" --ports "$WORK/ports" --com 0 2>"$WORK/bash-bad.err"; then
    check "sim_start fails on --com 0" false
else
    check "sim_start fails on --com 0 within 3 s" test $((SECONDS - start)) -le 3
    check "and says so with the reason" grep -q "ended before it was ready" "$WORK/bash-bad.err"
    check "and the simulator's own line" grep -q -- "--com" "$WORK/bash-bad.err"
fi

# ---- Python: tests/support/corvid_sim.py
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
check "corvid_sim.start and stop, and an early end raised" "$PY" - "$SIM" "$WORK" "$SRC" <<'PYEOF'
import os, sys, time
sim_path, work, src = sys.argv[1:4]
sys.path.insert(0, os.path.join(src, "tests", "support"))
import corvid_sim
ports = os.path.join(work, "py-ports")
with corvid_sim.start(sim_path, ports=ports, com=6, output=os.path.join(work, "py.out")) as s:
    assert s.com == 6 and s.port == os.path.join(ports, "COM6"), (s.com, s.port)
    assert os.readlink(s.port) == s.pty, (os.readlink(s.port), s.pty)
    assert s.process.poll() is None
assert s.process.returncode == 0, s.process.returncode
assert not os.path.lexists(s.port)
started = time.monotonic()
try:
    corvid_sim.start(sim_path, ports=ports, com=6, args=["--fault", "kind=nonsense"],
                     output=os.path.join(work, "py-bad.out"))
    sys.exit("started with a bad fault")
except corvid_sim.SimStartError as e:
    assert "ended before it was ready (exit 2)" in str(e) and "bad fault" in str(e), str(e)
assert time.monotonic() - started < 3
PYEOF
check "corvid_sim.start with stats: three requests sent ahead all counted in flight" \
    "$PY" - "$SIM" "$WORK" "$SRC" <<'PYEOF'
import os, sys, termios, tty
sim_path, work, src = sys.argv[1:4]
sys.path.insert(0, os.path.join(src, "tests", "support"))
import corvid_sim
ports = os.path.join(work, "py-ports")
stats = os.path.join(work, "py-stats.txt")
with corvid_sim.start(sim_path, ports=ports, com=6, output=os.path.join(work, "py.out"),
                      stats=stats, args=["--reply-delay-us", "200000"]) as s:
    fd = os.open(s.pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    version = bytes([0x01, 0x66, 0x99, 0, 0, 18, 0, 0, 0x00, 0x15] + [0] * 8)
    os.write(fd, version * 3)
    got = b""
    while got.count(b"\x01\x99\x66") < 3:
        got += os.read(fd, 4096)
    os.close(fd)
assert s.stats() == {"requests": 3, "replies": 3, "most_in_flight": 3}, s.stats()
assert not os.path.exists(stats + ".tmp")
PYEOF

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
