"""corvid-sim for the package's tests: one simulated probe on a pty, registered as COMn in a
ports directory, with its flash kept in a file and its frames traced. Started through the
project's Python starter (tests/support/corvid_sim.py)."""

from __future__ import annotations

import os
import sys
from typing import Dict, List, Optional, Sequence

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "support")

sys.path.insert(0, SUPPORT)
_write_bytecode, sys.dont_write_bytecode = sys.dont_write_bytecode, True  # a source folder
import corvid_sim  # noqa: E402

sys.dont_write_bytecode = _write_bytecode


class Simulator:
    """A running corvid-sim serving COM `com` in `ports_dir`."""

    def __init__(self, program: str, ports_dir: str, com: int, *, name: Optional[str] = None,
                 version: Optional[str] = None, features: Sequence[int] = (),
                 faults: Sequence[str] = (), echo: bool = True,
                 reply_delay_us: int = 0, stats: bool = False) -> None:
        self.com = com
        self.ports_dir = ports_dir
        self.flash_path = os.path.join(ports_dir, f"flash-COM{com}.bin")
        self.trace_path = os.path.join(ports_dir, f"trace-COM{com}.txt")
        self.stats_path = os.path.join(ports_dir, f"stats-COM{com}.txt")
        args = ["--flash", self.flash_path, "--trace", self.trace_path]
        if stats:  # requests, replies and the most in flight, written when it ends
            args += ["--stats", self.stats_path]
        if reply_delay_us:
            args += ["--reply-delay-us", str(reply_delay_us)]
        if name is not None:
            args += ["--name", name]
        if version is not None:
            args += ["--firmware-version", version]
        if features:
            args += ["--features", ",".join(hex(w) for w in features)]
        for fault in faults:
            args += ["--fault", fault]
        if not echo:
            args.append("--no-echo")
        self._sim = corvid_sim.start(program, ports_dir, com, args=args,
                                     output=os.path.join(ports_dir, f"sim-COM{com}.txt"))

    def stop(self) -> None:
        self._sim.stop()

    def stats(self) -> Dict[str, int]:
        """What it counted (requests, replies, most_in_flight); stops it to have them."""
        self.stop()
        with open(self.stats_path, encoding="ascii") as f:
            pairs = [line.strip().split("=", 1) for line in f if "=" in line]
        return {k: int(v) for k, v in pairs}

    def flash(self) -> bytes:
        with open(self.flash_path, "rb") as f:
            return f.read()

    def trace(self) -> List[str]:
        try:
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def requests(self, command: str) -> List[str]:
        """The host's frames carrying `command`, in the order they came."""
        return [l for l in self.trace() if l.startswith("host>") and f" {command}" in l]

    def replies(self, command: str) -> List[str]:
        return [l for l in self.trace() if l.startswith("<probe") and f" {command}" in l]
