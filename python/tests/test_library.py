"""Finding and loading the library, its version, and installing the package offline.

A process loads the library once, so each lookup runs in a Python process of its own, on a
copy of the package laid out as the case needs."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

import corvidu_io
from conftest import LIBRARY, PACKAGE_ROOT

SOURCE = os.path.join(PACKAGE_ROOT, "src", "corvidu_io")
REPORT = ("import corvidu_io, json; i = corvidu_io.load_library(); "
          "print(json.dumps([i.path, i.source, corvidu_io.library_path]))")


def run_python(code, site, env):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("CORVIDU_IO_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    clean.update(env, PYTHONPATH=site)
    return subprocess.run([sys.executable, "-c", code], env=clean, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def site(tmp_path):
    """A copy of the package, with a copy of the library beside it and one in a library
    folder of the system's search path."""
    root = tmp_path / "site"
    shutil.copytree(SOURCE, root / "corvidu_io")
    beside = root / "corvidu_io" / "libcorvidu_io.so"
    system = tmp_path / "lib" / "libcorvidu_io.so.0"
    elsewhere = tmp_path / "elsewhere" / "libcorvidu_io.so"
    for path in (beside, system, elsewhere):
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(os.path.realpath(LIBRARY), path)
    return {"root": str(root), "beside": str(beside), "system": str(system),
            "elsewhere": str(elsewhere), "system_dir": str(system.parent)}


@pytest.mark.skipif(sys.platform != "linux", reason="the lookup cases use Linux file names")
@pytest.mark.parametrize("env, keep_beside, want", [
    ({"CORVIDU_IO_LIBRARY": "elsewhere", "LD_LIBRARY_PATH": "system_dir"}, True,
     ("elsewhere", "environment")),
    ({"LD_LIBRARY_PATH": "system_dir"}, True, ("beside", "package")),
    ({"LD_LIBRARY_PATH": "system_dir"}, False, ("system", "system")),
])
def test_lookup_order(site, env, keep_beside, want):
    if not keep_beside:
        os.unlink(site["beside"])
    result = run_python(REPORT, site["root"], {k: site[v] for k, v in env.items()})
    assert result.returncode == 0, result.stderr
    path, source, attribute = json.loads(result.stdout)
    assert (path, source) == (os.path.realpath(site[want[0]]), want[1])
    assert attribute == path


def test_not_found_and_wrong_major(site):
    os.unlink(site["beside"])
    result = run_python(REPORT, site["root"], {})
    assert result.returncode != 0
    assert "LibraryError" in result.stderr and "CORVIDU_IO_LIBRARY" in result.stderr

    bad = run_python(REPORT, site["root"], {"CORVIDU_IO_LIBRARY": site["root"] + "/none.so"})
    assert "LibraryError" in bad.stderr and "none.so" in bad.stderr

    newer = run_python("import corvidu_io._library as L; L.LIBRARY_MAJOR = 1; " + REPORT,
                       site["root"], {"CORVIDU_IO_LIBRARY": site["elsewhere"]})
    assert "LibraryError" in newer.stderr and "major version 1" in newer.stderr


def test_version_is_the_projects():
    want = os.environ.get("CORVIDU_IO_PROJECT_VERSION")
    if not want:
        pytest.skip("CORVIDU_IO_PROJECT_VERSION is set by ctest")
    assert corvidu_io.version() == want
    assert corvidu_io.version_info() == tuple(int(n) for n in want.split("."))
    assert corvidu_io.version_info()[0] == corvidu_io.LIBRARY_MAJOR


def test_pip_installs_offline(tmp_path):
    target = tmp_path / "target"
    result = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index",
                             "--disable-pip-version-check", "--no-cache-dir", "--quiet",
                             "--target", str(target), PACKAGE_ROOT],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    check = run_python("import corvidu_io, importlib.metadata as m; "
                       "print(corvidu_io.__file__, m.version('corvidu_io'), "
                       "corvidu_io.__version__)", str(target), {})
    assert check.returncode == 0, check.stderr
    file, installed, package = check.stdout.split()
    assert file.startswith(str(target)) and installed == package == corvidu_io.__version__
    assert (target / "corvidu_io" / "py.typed").exists()


def test_venv_with_system_site_packages_installs_offline(tmp_path):
    """The route for Debian's Python, which refuses pip outside a virtual environment: a venv
    that sees the system's packages (Debian's pytest), installed into without an index."""
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stdout + made.stderr
    python = str(venv / "bin" / "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-index",
                                "--disable-pip-version-check", "--no-cache-dir", "--quiet",
                                PACKAGE_ROOT], capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    check = subprocess.run(
        [python, "-c", "import corvidu_io, pytest, sys; "
         "print(corvidu_io.__file__, corvidu_io.version(), sys.prefix)"],
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert check.returncode == 0, check.stderr
    file, version, prefix = check.stdout.split()
    assert file.startswith(str(venv)) and prefix == str(venv)
    assert version == corvidu_io.version()
