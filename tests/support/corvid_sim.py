"""Starting corvid-sim and learning that it serves: the one way for Python.

Importable by path, with no package around it::

    sys.path.insert(0, "<source tree>/tests/support")
    import corvid_sim

    sim = corvid_sim.start("build/linux/sim/corvid-sim", ports="/tmp/p", com=7,
                           args=["--flash", "/tmp/p/flash.bin"], output="/tmp/p/sim.txt")
    ...                       # sim.pty, sim.port, sim.com, sim.pid, sim.process
    sim.stop()                # or: with corvid_sim.start(...) as sim: ...

With stats="/tmp/p/stats.txt" it passes --stats; after stop(), sim.stats() reads what the
simulator counted: {"requests": N, "replies": N, "most_in_flight": N}.

start() passes corvid-sim one end of a pipe as --ready-fd; corvid-sim writes its ready line
there once its port entries exist and closes it. The end of the pipe without a line means it is
gone, so a simulator that fails to start is known at once. It raises SimStartError then, or
when no line came within `timeout` seconds (and stops it).
"""

import os
import re
import select
import signal
import subprocess
import time

READY_LINE = re.compile(r"^corvid-sim: COM(\d{1,3}) ready on (/\S+)$")


class SimStartError(Exception):
    """corvid-sim did not come up; the text says why (and ends with its output, if any)."""


class Sim:
    """A corvid-sim that serves: its process, COM number, pty and port entry."""

    def __init__(self, process, com, pty, port, output, stats_path=None):
        self.process = process
        self.pid = process.pid
        self.com = com
        self.pty = pty
        self.port = port
        self.output = output
        self.stats_path = stats_path

    def stop(self, timeout=10):
        """SIGTERM, a wait of up to `timeout` seconds, then SIGKILL. Returns the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def stats(self):
        """What the simulator counted, from its --stats file (written as it ends: call after
        stop()); {} when there is none."""
        counts = {}
        if not self.stats_path or not os.path.exists(self.stats_path):
            return counts
        with open(self.stats_path, encoding="utf-8") as f:
            for line in f:
                key, eq, value = line.strip().partition("=")
                if eq:
                    counts[key] = int(value)
        return counts

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _tail(path, lines=20):
    if not path or not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return "\n".join(f.read().splitlines()[-lines:])


def start(program, ports, com, args=(), output=None, timeout=20.0, stats=None):
    """Starts `program` (corvid-sim) serving COM `com` in the directory `ports`, with further
    options `args`; its stdout and stderr go to the file `output` (appended), or are inherited
    when it is None; `stats`: the file for its --stats. Returns a Sim once it serves; raises
    SimStartError otherwise."""
    read_end, write_end = os.pipe()
    command = [program, "--ports", ports, "--com", str(com), "--ready-fd", str(write_end),
               *(["--stats", stats] if stats else []), *args]
    sink = open(output, "ab") if output else None
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink,
                                   stderr=subprocess.STDOUT if sink else None,
                                   pass_fds=(write_end,))
    except OSError as e:
        os.close(read_end)
        raise SimStartError(f"cannot start {program}: {e}") from e
    finally:
        os.close(write_end)
        if sink:
            sink.close()

    got = b""
    closed = False
    deadline = time.monotonic() + timeout
    try:
        while not closed and b"\n" not in got:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 256)
            closed = not chunk
            got += chunk
    finally:
        os.close(read_end)

    match = READY_LINE.match(got.split(b"\n", 1)[0].decode("utf-8", "replace"))
    if match and b"\n" in got:
        n = int(match.group(1))
        return Sim(process, n, match.group(2), os.path.join(ports, f"COM{n}"), output, stats)
    if closed:
        try:
            code = process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
        why = f"{program} ended before it was ready (exit {code})"
    else:
        Sim(process, com, "", "", output).stop()
        why = f"{program} was not ready within {timeout:g} s"
    tail = _tail(output)
    raise SimStartError(why + (":\n" + tail if tail else ""))
