"""corvidu_io for Python: the Corvid USB debug probes from Python, through the corvidu_io
library (``libcorvidu_io.so`` or ``corvidu_io.dll``) loaded with ctypes.

::

    import corvidu_io

    for probe in corvidu_io.list_probes():
        print(probe.index, f"COM{probe.com}", probe.name, probe.serial_number)

    with corvidu_io.Link.open(serial="S0004") as link:
        print(link.firmware_version())

    with corvidu_io.Link.open(com=7) as link:
        print(link.firmware_version())
        link.firmware_update("firmware.bin", progress=lambda phase, done, total: ...)

    with corvidu_io.Connection.open("USB:49159", "lab") as conn:
        conn.send(b"ping")
        print(conn.receive().data)

The library is loaded on first use, from ``CORVIDU_IO_LIBRARY``, beside the package, or the
system's library path, in that order; :func:`library_info` (or ``corvidu_io.library_path``)
says which file it is. Every failure of a call raises a :class:`CorviduError` (an
:class:`OSError`), of the subclass that names its reason: :class:`PortInUseError`,
:class:`NoSuchPortError`, :class:`AccessDeniedError`, :class:`NoReplyError`,
:class:`ReplyRefusedError`, :class:`CommandRefusedError`, :class:`FileError` or
:class:`CancelledError`.

Links and connections may be used from several threads: calls on one take turns, calls on
different probes run side by side.
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

from . import _library
from ._library import ENVIRONMENT_VARIABLE, LibraryInfo
from ._listing import list_probes
from ._version import LIBRARY_MAJOR, __version__
from .connection import Connection
from .errors import (AccessDeniedError, CancelledError, Check, CommandRefusedError,
                     CorviduError, Failure, FileError, LibraryError, NoReplyError,
                     NoSuchPortError, OutOfStepError, PortInUseError, Reason, ReplyRefusedError)
from .link import Link, Progress, port_com
from .records import (CONFIG_SECTOR_ADDRESS, CONFIG_SECTOR_SIZE, NO_INDEX, PORT_KIND_NETWORK,
                      PORT_KIND_USB, Features, MemoryWindow, Message, NetworkSettings, Phase,
                      ProbeInfo)

__all__ = [
    "__version__", "LIBRARY_MAJOR", "ENVIRONMENT_VARIABLE", "CONFIG_SECTOR_ADDRESS",
    "CONFIG_SECTOR_SIZE", "AccessDeniedError", "CancelledError", "Check", "CommandRefusedError", "Connection",
    "CorviduError", "Failure", "Features", "FileError", "LibraryError", "NoReplyError",
    "NoSuchPortError", "OutOfStepError", "PortInUseError", "ReplyRefusedError", "LibraryInfo",
    "Link",
    "MemoryWindow", "Message", "NetworkSettings", "NO_INDEX", "PORT_KIND_NETWORK",
    "PORT_KIND_USB", "Phase", "ProbeInfo", "Progress", "Reason", "last_failure", "library_info",
    "list_probes", "load_library", "port_com", "version", "version_info",
]


def load_library(path: Optional[str] = None) -> LibraryInfo:
    """Loads the library now (it loads on first use otherwise) and says which it loaded.

    With `path`, that file is loaded instead of looking for one. Raises
    :class:`LibraryError` when none is found, it does not load, or its major version is not
    the one this package is written for.
    """
    return _library.load(path)


def library_info() -> LibraryInfo:
    """The library in use: its file, where it was found, and its version."""
    return _library.library().info


def version() -> str:
    """The version text of the loaded library, e.g. ``"0.2.0"``."""
    return library_info().version


def version_info() -> Tuple[int, int, int]:
    """The loaded library's major, minor and patch numbers."""
    return library_info().version_info


def last_failure() -> Failure:
    """The reason the library recorded for the last failed call on this thread.

    A :class:`CorviduError` carries it already; this is for calls made outside the package.
    """
    return _library.last_failure(_library.library())


def __getattr__(name: str) -> Any:
    # `corvidu_io.library_path`: the loaded library's file, loading it if need be.
    if name == "library_path":
        return library_info().path
    raise AttributeError(f"module 'corvidu_io' has no attribute {name!r}")


