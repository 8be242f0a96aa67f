"""Finding, loading and calling the corvidu_io library.

The library is looked for, in this order:

1. the file named by the environment variable ``CORVIDU_IO_LIBRARY``;
2. beside this package: ``libcorvidu_io.so`` (Linux) or ``corvidu_io.dll`` (Windows) in the
   ``corvidu_io`` package folder;
3. the system's library search: on Linux the dynamic loader's path (``LD_LIBRARY_PATH``, the
   ldconfig cache), on Windows ``PATH``.

The first place that names a library decides: a ``CORVIDU_IO_LIBRARY`` that does not load is an
error, not a reason to look elsewhere. The library found must be of the major version the
package is written for.

Every call goes through :func:`call`, which, when the result is a failure, collects the
calling thread's failure record and error trail and raises the exception of its reason.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int32, c_uint32,
                    c_void_p)
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

from ._version import LIBRARY_MAJOR
from .errors import NO_FAILURE, Failure, LibraryError, error_for

ENVIRONMENT_VARIABLE = "CORVIDU_IO_LIBRARY"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    LIBRARY_FILES: Tuple[str, ...] = ("corvidu_io.dll",)
    SYSTEM_NAMES: Tuple[str, ...] = ("corvidu_io",)
elif sys.platform == "darwin":
    LIBRARY_FILES = ("libcorvidu_io.dylib",)
    SYSTEM_NAMES = ("corvidu_io",)
else:
    LIBRARY_FILES = ("libcorvidu_io.so", f"libcorvidu_io.so.{LIBRARY_MAJOR}")
    SYSTEM_NAMES = (f"libcorvidu_io.so.{LIBRARY_MAJOR}", "libcorvidu_io.so")

# ---- The header's types --------------------------------------------------------------------

PROBE_NAME_SIZE = 601
SERIAL_SIZE = 128
DEVICE_PATH_SIZE = 512
FAILURE_TEXT_SIZE = 256
VERSION_TEXT_SIZE = 566  # room for a firmware version text
FEATURE_ARRAY_WORDS = 142  # more than one reply can carry
DTC_Handle = c_void_p
ZQ_Link = c_void_p


class ProbeInfoRecord(Structure):
    _fields_ = [("index", c_uint32), ("com_number", c_uint32), ("present", c_uint32),
                ("friendly_name", c_char * PROBE_NAME_SIZE)]


class ProbeDetailRecord(Structure):
    _fields_ = [("index", c_uint32), ("com_number", c_uint32), ("present", c_uint32),
                ("kind", c_uint32), ("vid", c_uint32), ("pid", c_uint32),
                ("friendly_name", c_char * PROBE_NAME_SIZE),
                ("serial_number", c_char * SERIAL_SIZE),
                ("device_path", c_char * DEVICE_PATH_SIZE)]


class FailureRecord(Structure):
    _fields_ = [("reason", c_int32), ("com_number", c_uint32), ("command", c_uint32),
                ("status", c_uint32), ("check", c_uint32), ("waited_ms", c_uint32),
                ("text", c_char * FAILURE_TEXT_SIZE)]


# The exports use the C calling convention on every platform, Windows included.
ProgressFn = CFUNCTYPE(None, c_void_p, c_int32, c_uint32, c_uint32)

_u32, _i32, _p = c_uint32, c_int32, c_void_p
_PU32, _PI32 = POINTER(c_uint32), POINTER(c_int32)

# name: (result type, argument types)
PROTOTYPES = {
    "DTC_Get_Error": (c_char_p, []),
    "DTC_Get_Status": (_i32, []),
    "DTC_IO_Create": (_i32, []),
    "DTC_IO_Open": (_i32, [c_char_p, c_char_p, POINTER(DTC_Handle)]),
    "DTC_IO_Close": (None, [DTC_Handle]),
    "DTC_IO_Get_State": (_i32, [DTC_Handle, _PU32]),
    "DTC_IO_Send": (_i32, [DTC_Handle, _u32, _i32, _p, _u32]),
    "DTC_IO_Receive_Ready": (_i32, [DTC_Handle, _u32]),
    "DTC_IO_Receive": (_i32, [DTC_Handle, _PU32, _PI32, _p, _u32, _PU32, _u32]),
    "DTC_IO_Local_Id": (_i32, [DTC_Handle, _PU32]),
    "DTC_IO_Get_Feature_Array": (_i32, [DTC_Handle, _PU32, _u32, _PU32]),
    "DTC_IO_Get_Feature_Detail": (_i32, [DTC_Handle, _u32, _p, _u32, _PU32]),
    "DTC_IO_Load_Application": (_i32, [DTC_Handle, c_char_p, _u32]),
    "DTC_IO_Get_Firmware_Version": (_i32, [DTC_Handle, _p]),
    "ZQ55xx_Open": (_i32, [_u32, POINTER(ZQ_Link), c_char_p, _u32]),
    "ZQ55xx_Close": (_i32, [ZQ_Link]),
    "ZQ55xx_PktSend": (_i32, [ZQ_Link, _p, _i32, _PI32]),
    "ZQ55xx_PktRecv": (_i32, [ZQ_Link, _p, _PI32]),
    "ZQ55xx_SendBreak": (_i32, [ZQ_Link, _i32]),
    "ZQ55xx_FirmwareVersion": (_i32, [ZQ_Link, _p]),
    "ZQ55xx_LoadApplication": (_i32, [ZQ_Link, c_char_p, _u32]),
    "ZQ55xx_GetFeatureArray": (_i32, [ZQ_Link, _PU32, _u32, _PU32]),
    "ZQ55xx_FirmwareUpdate": (_i32, [ZQ_Link, c_char_p, _u32]),
    "ZQ55xx_StoreApplication": (_i32, [ZQ_Link, c_char_p, _u32]),
    "ZQ55xx_ConfigureUSBSerial": (_i32, [ZQ_Link, _u32]),
    "ZQ55xx_ProgramNetworkAddress": (_i32, [ZQ_Link, _u32, _u32, _u32]),
    "ZQ55xx_ConfigureIP": (_i32, [ZQ_Link, _u32]),
    "ZQ55xx_ConfigureGatewayIP": (_i32, [ZQ_Link, _u32]),
    "ZQ55xx_ConfigureNetmask": (_i32, [ZQ_Link, _u32]),
    "CVIO_GetVersion": (c_char_p, [_PU32, _PU32, _PU32]),
    "CVIO_ListProbes": (_i32, [POINTER(ProbeInfoRecord), _u32, _PU32]),
    "CVIO_ListProbeDetails": (_i32, [POINTER(ProbeDetailRecord), _u32, _PU32]),
    "CVIO_OpenPort": (_i32, [c_char_p, POINTER(ZQ_Link), c_char_p, _u32]),
    "CVIO_LinkSendMessage": (_i32, [ZQ_Link, _p, _u32]),
    "CVIO_LinkReceiveMessage": (_i32, [ZQ_Link, _p, _u32, _PU32]),
    "CVIO_FirmwareUpdate": (_i32, [ZQ_Link, c_char_p, _u32, ProgressFn, _p]),
    "CVIO_StoreApplication": (_i32, [ZQ_Link, c_char_p, _u32, ProgressFn, _p]),
    "CVIO_LoadApplication": (_i32, [ZQ_Link, c_char_p, _u32, ProgressFn, _p]),
    "CVIO_FirmwareUpdateImage": (_i32, [ZQ_Link, _p, _u32, _u32, ProgressFn, _p]),
    "CVIO_StoreApplicationImage": (_i32, [ZQ_Link, _p, _u32, _u32, ProgressFn, _p]),
    "CVIO_LoadApplicationImage": (_i32, [ZQ_Link, _p, _u32, _u32, ProgressFn, _p]),
    "CVIO_ReadConfigSector": (_i32, [ZQ_Link, _p, _u32]),
    "CVIO_WriteConfigSector": (_i32, [ZQ_Link, _p, _u32]),
    "CVIO_GetLastFailure": (_i32, [POINTER(FailureRecord)]),
    "CVIO_SetLinkTimeout": (_i32, [ZQ_Link, _u32]),
    "CVIO_SetConnectionTimeout": (_i32, [DTC_Handle, _u32]),
    "CVIO_SetFlashWindow": (_i32, [ZQ_Link, _u32]),
    "CVIO_CancelOperation": (None, [ZQ_Link]),
    "CVIO_CancelConnectionOperation": (None, [DTC_Handle]),
}


# ---- Loading -------------------------------------------------------------------------------

@dataclass(frozen=True)
class LibraryInfo:
    """The library that the package loaded."""

    path: str  #: the file that is loaded
    source: str  #: where it was found: "environment", "package" or "system"
    version: str  #: the library's own version text, e.g. "0.2.0"
    version_info: Tuple[int, int, int]  #: its major, minor and patch numbers


class Library:
    """A loaded corvidu_io library with its prototypes set."""

    def __init__(self, dll: ctypes.CDLL, path: str, source: str) -> None:
        self.dll = dll
        missing = [name for name in PROTOTYPES if not hasattr(dll, name)]
        if missing:
            raise LibraryError(f"{path} does not export {', '.join(missing)}: it is not a "
                               f"corvidu_io library of version {LIBRARY_MAJOR}.x")
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = getattr(dll, name)
            fn.restype = restype
            fn.argtypes = argtypes
        major, minor, patch = c_uint32(), c_uint32(), c_uint32()
        text = dll.CVIO_GetVersion(ctypes.byref(major), ctypes.byref(minor),
                                   ctypes.byref(patch))
        version = (text or b"").decode("ascii", "replace")
        if major.value != LIBRARY_MAJOR:
            raise LibraryError(f"{path} is corvidu_io {version}; this package (corvidu_io for "
                               f"Python) needs a library of major version {LIBRARY_MAJOR}")
        self.info = LibraryInfo(_loaded_path(dll, path), source, version,
                                (major.value, minor.value, patch.value))


def _loaded_path(dll: ctypes.CDLL, fallback: str) -> str:
    """The file the system actually loaded for `dll`."""
    try:
        if sys.platform == "win32":
            buffer = ctypes.create_unicode_buffer(32768)
            n = ctypes.windll.kernel32.GetModuleFileNameW(ctypes.c_void_p(dll._handle), buffer,
                                                          len(buffer))
            return buffer.value if n else fallback

        class DlInfo(Structure):
            _fields_ = [("dli_fname", c_char_p), ("dli_fbase", c_void_p),
                        ("dli_sname", c_char_p), ("dli_saddr", c_void_p)]

        for libc in (None, "libdl.so.2"):
            try:
                dladdr = ctypes.CDLL(libc).dladdr
            except (OSError, AttributeError):
                continue
            dladdr.argtypes = [c_void_p, POINTER(DlInfo)]
            dladdr.restype = ctypes.c_int
            info = DlInfo()
            address = ctypes.cast(dll.CVIO_GetVersion, c_void_p)
            if dladdr(address, ctypes.byref(info)) and info.dli_fname:
                return os.path.realpath(os.fsdecode(info.dli_fname))
    except (OSError, AttributeError, ValueError):
        pass
    return fallback


def _load_file(path: str, source: str) -> Library:
    try:
        dll = ctypes.CDLL(path)
    except OSError as e:
        hint = ""
        if sys.platform == "win32" and sys.maxsize > 2**32:
            hint = " (corvidu_io.dll is a 32-bit DLL: it loads into a 32-bit Python only)"
        raise LibraryError(f"cannot load the corvidu_io library {path} (found through "
                           f"{source}): {e}{hint}") from e
    return Library(dll, path, source)


def find_and_load() -> Library:
    """Loads the library from the first place of the lookup order that has one."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return _load_file(named, "environment")
    for name in LIBRARY_FILES:
        candidate = os.path.join(PACKAGE_DIR, name)
        if os.path.isfile(candidate):
            return _load_file(candidate, "package")
    tried = []
    for name in SYSTEM_NAMES:
        found = ctypes.util.find_library(name) if "." not in name else name
        if not found:
            continue
        try:
            dll = ctypes.CDLL(found)
        except OSError as e:
            tried.append(str(e))
            continue
        return Library(dll, found, "system")
    detail = f" ({'; '.join(tried)})" if tried else ""
    raise LibraryError(
        f"the corvidu_io library was not found{detail}. Set {ENVIRONMENT_VARIABLE} to its "
        f"file, put {LIBRARY_FILES[0]} beside the package in {PACKAGE_DIR}, or install it "
        "where the system finds libraries")


_library: Optional[Library] = None
_load_lock = threading.Lock()


def library() -> Library:
    """The loaded library, loading it on first use."""
    global _library
    if _library is None:
        with _load_lock:
            if _library is None:
                _library = find_and_load()
    return _library


def load(path: Optional[str] = None) -> LibraryInfo:
    """Loads the library now, from `path` when given, else by the lookup order.

    Raises :class:`LibraryError` when it cannot be loaded, or when another library is loaded
    already (a process holds one corvidu_io library).
    """
    global _library
    with _load_lock:
        if _library is None:
            _library = _load_file(path, "argument") if path else find_and_load()
        elif path and os.path.realpath(path) != os.path.realpath(_library.info.path):
            raise LibraryError(f"{_library.info.path} is loaded already")
    return _library.info


# ---- Calling -------------------------------------------------------------------------------

class TurnLock:
    """A lock that threads get in the order they asked for it: a thread that polls in a loop
    cannot keep the others out. Each link and each connection has one."""

    def __init__(self) -> None:
        self._condition = threading.Condition(threading.Lock())
        self._next_ticket = 0
        self._serving = 0

    def acquire(self) -> None:
        with self._condition:
            ticket = self._next_ticket
            self._next_ticket += 1
            while ticket != self._serving:
                self._condition.wait()

    def release(self) -> None:
        with self._condition:
            self._serving += 1
            self._condition.notify_all()

    def __enter__(self) -> None:
        self.acquire()

    def __exit__(self, *exc: Any) -> None:
        self.release()


_local = threading.local()


def refuse_reentry() -> None:
    """Raises RuntimeError on a thread that is inside a library call already: a progress
    callback must not call the library (on its own link that could never go on)."""
    if getattr(_local, "in_call", False):
        raise RuntimeError("corvidu_io was called while a call into it is running on this "
                           "thread (from a progress callback?): the library does not allow "
                           "that")


class _InCall:
    def __enter__(self) -> None:
        refuse_reentry()
        _local.in_call = True

    def __exit__(self, *exc: Any) -> None:
        _local.in_call = False


_in_call = _InCall()


def last_failure(lib: Library) -> Failure:
    record = FailureRecord()
    if lib.dll.CVIO_GetLastFailure(ctypes.byref(record)) != 0:
        return NO_FAILURE
    return Failure.from_fields(record.reason, record.com_number, record.command, record.status,
                               record.check, record.waited_ms, text_of(record.text))


def text_of(field: bytes) -> str:
    """A text field of the library (UTF-8, cut at its first zero byte) as a str."""
    return bytes(field).split(b"\0", 1)[0].decode("utf-8", "replace")


def call(name: str, *args: Any, ok: Callable[[int], bool] = lambda rc: rc == 0) -> int:
    """Calls the export `name`; raises the :class:`CorviduError` of the failure's reason when
    `ok` says its result failed.

    No lock is taken here: a link or a connection holds its own around its calls (see
    :class:`~corvidu_io._owned.OwnedHandle`), and calls on different probes run side by side.
    The failure record and, for ``DTC_*`` calls, the error trail are the calling thread's
    own, read on this thread right after the call.
    """
    lib = library()
    fn = getattr(lib.dll, name)
    with _in_call:
        rc = fn(*args)
        if ok(rc):
            return rc
        failure = last_failure(lib)
        trail = None
        if name.startswith("DTC_"):
            trail = (lib.dll.DTC_Get_Error() or b"").decode("utf-8", "replace")
    raise error_for(name, rc, trail, failure)


def version_text(export: str, handle: Any) -> str:
    """The firmware version text that `export` (a link's or a connection's) reads for
    `handle`; empty when the probe refused to give it."""
    buffer = ctypes.create_string_buffer(VERSION_TEXT_SIZE + 1)
    call(export, handle, buffer)
    return text_of(buffer.raw[:VERSION_TEXT_SIZE])


def feature_words(export: str, handle: Any) -> List[int]:
    """The feature array that `export` (a link's or a connection's) reads for `handle`, as
    32-bit words."""
    words = (c_uint32 * FEATURE_ARRAY_WORDS)()
    filled = c_uint32()
    call(export, handle, words, ctypes.sizeof(words), ctypes.byref(filled))
    return list(words[:filled.value // 4])


def call_unchecked(name: str, *args: Any) -> Any:
    """Calls the export `name` and returns what it returned."""
    fn = getattr(library().dll, name)
    with _in_call:
        return fn(*args)


def cancel(name: str, handle: Any) -> None:
    """Asks the operation running on `handle` to stop, through the cancel export `name`. Takes
    no lock and is no call in the sense of :func:`refuse_reentry`: it may come from any thread,
    a signal handler, or a progress callback of the very operation."""
    getattr(library().dll, name)(handle)


def refuse_bool(value: Any, what: str) -> None:
    """TypeError for True and False where a number is wanted: Python counts them as 1 and 0,
    and `com=True` would open COM1 without a word."""
    if isinstance(value, bool):
        raise TypeError(f"{what} is a number, not {value!r}")


def timeout_ms(timeout: "float | None") -> int:
    """A reply time limit in seconds as the library's time-limit exports take it: whole
    milliseconds, at least 1; None gives 0, the library's default waits."""
    if timeout is None:
        return 0
    refuse_bool(timeout, "a timeout")
    if not timeout > 0:  # NaN too
        raise ValueError(f"a timeout of {timeout} s: give a number of seconds above 0, or None")
    scaled = timeout * 1000
    if not scaled <= 0xFFFFFFFF:  # infinity too
        raise ValueError(f"a timeout of {timeout} s is longer than the library can wait")
    ms = int(round(scaled))
    if ms > 0xFFFFFFFF:
        raise ValueError(f"a timeout of {timeout} s is longer than the library can wait")
    return max(ms, 1)


def encode_path(path: "os.PathLike[str] | str | bytes") -> bytes:
    """A file path as the library's narrow-text file calls take it."""
    path = os.fspath(path)
    if isinstance(path, str):
        # The DLL opens files through the ANSI code page; elsewhere the file system encoding.
        path = path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)
    if b"\0" in path:
        raise ValueError("a path with a zero byte in it")
    return path


def encode_text(text: str, what: str) -> bytes:
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} with a zero byte in it")
    return data
