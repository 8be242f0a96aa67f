"""Starts the lab before labgrid's plugin reads the environment file (its configure hook runs
last), and stops it at the end. Run with labgrid's plugin and this folder's environment:

    python3 -m pytest tests/labgrid --lg-env tests/labgrid/local.yaml

The library and corvid-sim come from build/linux unless CORVIDU_IO_LIBRARY and CORVID_SIM say
otherwise; the package from python/src of this tree.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.join(REPOSITORY, "build", "linux")

sys.path.insert(0, os.path.join(REPOSITORY, "python", "src"))
sys.path.insert(0, os.path.join(REPOSITORY, "python", "tests"))
sys.path.insert(0, HERE)
os.environ.setdefault("CORVIDU_IO_LIBRARY", os.path.join(BUILD, "libcorvidu_io.so"))
os.environ.setdefault("CORVID_SIM", os.path.join(BUILD, "sim", "corvid-sim"))

import lab  # noqa: E402

_lab = None


def pytest_configure(config):
    global _lab
    missing = [v for v in ("CORVIDU_IO_LIBRARY", "CORVID_SIM") if not os.path.isfile(os.environ[v])]
    if missing:
        raise pytest.UsageError(", ".join(f"{v}: {os.environ[v]} does not exist" for v in missing))
    if not lab.remote_lab.SER2NET:
        raise pytest.UsageError("the labgrid set needs ser2net (apt-get install ser2net)")
    _lab = lab.Lab()
    os.environ.update(_lab.variables())


def pytest_unconfigure(config):
    if _lab is not None:
        _lab.close()


@pytest.fixture
def probes():
    """The lab's probes by target name: their flash file and frame trace."""
    return _lab.probes
