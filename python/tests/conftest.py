"""Fixtures of the package's tests: the library and corvid-sim of a build tree, and simulated
probes in a ports directory of their own per test.

ctest passes the build's files in CORVIDU_IO_LIBRARY and CORVID_SIM; run by hand, the tests
take them from build/linux of the repository when those variables are unset.
"""

from __future__ import annotations

import os
import sys
from typing import Callable, Iterator, List

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
REPOSITORY = os.path.dirname(PACKAGE_ROOT)
BUILD = os.path.join(REPOSITORY, "build", "linux")

# The tests test the package in this tree, not a copy installed elsewhere.
sys.path.insert(0, os.path.join(PACKAGE_ROOT, "src"))
sys.path.insert(0, HERE)

from simulator import Simulator  # noqa: E402


def _build_file(variable: str, default: str) -> str:
    path = os.environ.get(variable) or default
    if not os.path.isfile(path):
        raise pytest.UsageError(f"{variable}: {path} does not exist. Build the Linux tree "
                                "(cmake --build build/linux) or set the variable")
    os.environ[variable] = path
    return path


LIBRARY = _build_file("CORVIDU_IO_LIBRARY", os.path.join(BUILD, "libcorvidu_io.so"))
SIM = _build_file("CORVID_SIM", os.path.join(BUILD, "sim", "corvid-sim"))


@pytest.fixture
def ports(tmp_path, monkeypatch) -> str:
    """A fresh ports directory that the library looks in."""
    path = str(tmp_path / "ports")
    os.makedirs(path)
    monkeypatch.setenv("CORVIDU_IO_PORTS", path)
    return path


@pytest.fixture
def start_sim(ports) -> Iterator[Callable[..., Simulator]]:
    """Starts simulated probes in the test's ports directory: start_sim(com, **options)."""
    started: List[Simulator] = []

    def start(com: int = 7, **options) -> Simulator:
        sim = Simulator(SIM, ports, com, **options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim) -> Simulator:
    """One simulated probe on COM7."""
    return start_sim(7)
