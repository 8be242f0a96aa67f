"""examples/update_all.py on simulated probes."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import PACKAGE_ROOT
from wire import random_bytes, wrapped_firmware

EXAMPLE = os.path.join(PACKAGE_ROOT, "examples", "update_all.py")
ADDRESS = 0x00080000


def run_example(ports, *args):
    env = dict(os.environ, CORVIDU_IO_PORTS=ports, PYTHONPATH=os.path.join(PACKAGE_ROOT, "src"))
    return subprocess.run([sys.executable, EXAMPLE, *args], env=env, capture_output=True,
                          text=True, timeout=300)


def test_updates_every_probe(start_sim, ports, tmp_path):
    sims = [start_sim(3), start_sim(4)]
    image = random_bytes(30_000, seed=6)
    (tmp_path / "fw.bin").write_bytes(image)

    result = run_example(ports, str(tmp_path / "fw.bin"), "--address", hex(ADDRESS))

    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 of 2 probes updated" in result.stdout
    wrapped = wrapped_firmware(image)
    for sim in sims:
        assert sim.flash()[ADDRESS:ADDRESS + len(wrapped)] == wrapped
        label = f"COM{sim.com}"
        lines = [l for l in result.stderr.splitlines() if l.startswith(label + ":")]
        assert lines == [f"{label}: {p}" for p in ("erase", "program", "verify", "done",
                                                   "updated")]


def test_a_failed_probe_does_not_stop_the_others(start_sim, ports, tmp_path):
    first = start_sim(3, faults=["cmd=CMD_WRITE_FLASH,nth=2,kind=refuse,status=3"])
    second = start_sim(4)
    image = random_bytes(30_000, seed=7)
    (tmp_path / "fw.bin").write_bytes(image)

    result = run_example(ports, str(tmp_path / "fw.bin"))

    assert result.returncode == 1
    assert "1 of 2 probes updated" in result.stdout
    assert "COM3: FAILED: CVIO_FirmwareUpdate returned -1" in result.stderr
    assert "COM4: updated" in result.stderr
    wrapped = wrapped_firmware(image)
    assert second.flash()[:len(wrapped)] == wrapped
    assert first.flash()[:len(wrapped)] != wrapped


def test_no_probe(ports, tmp_path):
    (tmp_path / "fw.bin").write_bytes(b"x" * 100)
    result = run_example(ports, str(tmp_path / "fw.bin"))
    assert result.returncode == 3 and "no probe attached" in result.stderr
