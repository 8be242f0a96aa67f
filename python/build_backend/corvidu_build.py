"""The build backend of the corvidu_io Python package (PEP 517 and PEP 660).

The package is pure Python, so a wheel is a zip of ``src/corvidu_io`` and its ``.dist-info``;
this module makes it with the standard library alone. That is what lets ``pip install
./python`` work on a machine without a package index: pip's isolated build environment needs
nothing to be downloaded.

A release wheel also carries the library: with the config setting ``library`` naming a built
``libcorvidu_io.so``, the file goes into the package folder (where the package looks for it
first) and the wheel is tagged for this platform (``py3-none-linux_x86_64``) instead of
``py3-none-any``. Entry times come from ``SOURCE_DATE_EPOCH`` when it is set.

The version comes from ``src/corvidu_io/_version.py``; the rest of the metadata from the
``[project]`` table of ``pyproject.toml``.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "corvidu_io"
SOURCE = os.path.join(ROOT, "src", PACKAGE)
TAG = "py3-none-any"

# What an sdist carries, relative to ROOT.
SDIST_ITEMS = ("pyproject.toml", "README.md", "build_backend", "src", "tests", "examples")


# ---- Metadata ------------------------------------------------------------------------------

def _project_table() -> Dict[str, object]:
    path = os.path.join(ROOT, "pyproject.toml")
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:
        tomllib = None
    if tomllib is not None:
        with open(path, "rb") as f:
            return dict(tomllib.load(f).get("project", {}))
    return _read_simple_project_table(path)


def _read_simple_project_table(path: str) -> Dict[str, object]:
    """The string keys of [project] and the text of `license`, for Pythons without tomllib."""
    table: Dict[str, object] = {}
    in_project = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                in_project = line == "[project]"
                continue
            if not in_project:
                continue
            m = re.match(r'([A-Za-z-]+)\s*=\s*"(.*)"\s*$', line)
            if m:
                table[m.group(1)] = m.group(2)
                continue
            m = re.match(r'license\s*=\s*\{\s*text\s*=\s*"(.*)"\s*\}\s*$', line)
            if m:
                table["license"] = {"text": m.group(1)}
    return table


def _version() -> str:
    with open(os.path.join(SOURCE, "_version.py"), encoding="utf-8") as f:
        m = re.search(r'^__version__\s*=\s*"([^"]+)"', f.read(), re.M)
    if not m:
        raise RuntimeError("src/corvidu_io/_version.py sets no __version__")
    return m.group(1)


def _metadata() -> str:
    project = _project_table()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project.get('name', PACKAGE)}",
        f"Version: {_version()}",
    ]
    if project.get("description"):
        lines.append(f"Summary: {project['description']}")
    if project.get("requires-python"):
        lines.append(f"Requires-Python: {project['requires-python']}")
    license_ = project.get("license")
    if isinstance(license_, dict) and license_.get("text"):
        lines.append(f"License: {license_['text']}")
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str) and os.path.isfile(os.path.join(ROOT, readme)):
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


def _dist_info_name() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def _library(config_settings: Optional[dict]) -> Optional[str]:
    """The library that the wheel carries, from the config setting ``library``; None for a
    pure-Python wheel."""
    path = (config_settings or {}).get("library")
    if not path:
        return None
    if not os.path.isfile(path):
        raise RuntimeError(f"the library to carry is not there: {path}")
    return path


def _tag(library: Optional[str]) -> str:
    if library is None:
        return TAG
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"py3-none-{platform}"


def _wheel_name(tag: str = TAG) -> str:
    return f"{PACKAGE}-{_version()}-{tag}.whl"


def _entry_time() -> Tuple[int, int, int, int, int, int]:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (2020, 1, 1, 0, 0, 0)
    return time.gmtime(max(int(epoch), 315532800))[:6]


def _dist_info_files(tag: str = TAG) -> List[Tuple[str, bytes]]:
    info = _dist_info_name()
    purelib = "true" if tag == TAG else "false"
    wheel = (f"Wheel-Version: 1.0\nGenerator: corvidu_build\nRoot-Is-Purelib: {purelib}\n"
             f"Tag: {tag}\n")
    return [
        (f"{info}/METADATA", _metadata().encode("utf-8")),
        (f"{info}/WHEEL", wheel.encode("utf-8")),
        (f"{info}/top_level.txt", f"{PACKAGE}\n".encode("utf-8")),
    ]


# ---- Wheels --------------------------------------------------------------------------------

def _package_files() -> List[Tuple[str, bytes]]:
    files = []
    for folder, dirs, names in os.walk(SOURCE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            arcname = os.path.relpath(path, os.path.dirname(SOURCE)).replace(os.sep, "/")
            with open(path, "rb") as f:
                files.append((arcname, f.read()))
    return files


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory: str, files: List[Tuple[str, bytes]],
                 tag: str = TAG) -> str:
    files = files + _dist_info_files(tag)
    record_name = f"{_dist_info_name()}/RECORD"
    record = "\n".join([_record_line(n, d) for n, d in files] + [f"{record_name},,", ""])
    name = _wheel_name(tag)
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         zipfile.ZIP_DEFLATED) as zf:
        for arcname, data in files + [(record_name, record.encode("utf-8"))]:
            entry = zipfile.ZipInfo(arcname, date_time=_entry_time())
            entry.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(entry, data)
    return name


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    for arcname, data in _dist_info_files(_tag(_library(config_settings))):
        path = os.path.join(metadata_directory, *arcname.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return _dist_info_name()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    library = _library(config_settings)
    files = _package_files()
    if library is not None:
        with open(library, "rb") as f:
            files.append((f"{PACKAGE}/libcorvidu_io.so", f.read()))
    return _write_wheel(wheel_directory, files, _tag(library))


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel holding only a .pth file that puts src/ on the path."""
    pth = (os.path.dirname(SOURCE) + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, [(f"__editable__.{PACKAGE}.pth", pth)])


# ---- Source distribution -------------------------------------------------------------------

def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = f"{PACKAGE}-{_version()}"
    name = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)

    def keep(info: tarfile.TarInfo) -> Optional[tarfile.TarInfo]:
        if "__pycache__" in info.name.split("/") or info.name.endswith(".pyc"):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for item in SDIST_ITEMS:
            path = os.path.join(ROOT, item)
            if os.path.exists(path):
                tar.add(path, arcname=f"{base}/{item}", filter=keep)
        pkg_info = _metadata().encode("utf-8")
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(pkg_info)
        entry.mtime = int(time.time())
        tar.addfile(entry, io.BytesIO(pkg_info))
    return name
