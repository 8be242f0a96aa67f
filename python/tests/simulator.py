"""corvid-sim for the package's tests: one simulated probe on a pty, registered as COMn in a
ports directory, with its flash kept in a file and its frames traced."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
from typing import List, Optional, Sequence

START_WAIT_S = 20


class Simulator:
    """A running corvid-sim serving COM `com` in `ports_dir`."""

    def __init__(self, program: str, ports_dir: str, com: int, *, name: Optional[str] = None,
                 version: Optional[str] = None, features: Sequence[int] = (),
                 faults: Sequence[str] = (), echo: bool = True) -> None:
        self.com = com
        self.ports_dir = ports_dir
        self.flash_path = os.path.join(ports_dir, f"flash-COM{com}.bin")
        self.trace_path = os.path.join(ports_dir, f"trace-COM{com}.txt")
        command = [program, "--ports", ports_dir, "--com", str(com), "--flash", self.flash_path,
                   "--trace", self.trace_path]
        if name is not None:
            command += ["--name", name]
        if version is not None:
            command += ["--version", version]
        if features:
            command += ["--features", ",".join(hex(w) for w in features)]
        for fault in faults:
            command += ["--fault", fault]
        if not echo:
            command.append("--no-echo")
        self.output: List[str] = []
        self._ready = threading.Event()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(START_WAIT_S):
            self.stop()
            raise RuntimeError(f"corvid-sim did not report ready within {START_WAIT_S} s: "
                               + " | ".join(self.output))

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.output.append(line.rstrip("\n"))
            if f"COM{self.com} ready on" in line:
                self._ready.set()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(5)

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
