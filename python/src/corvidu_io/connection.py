"""A driver connection: the message channel that host debuggers use (``DTC_IO_*``)."""

from __future__ import annotations

import ctypes
import time
from ctypes import byref, c_int32, c_uint32
from typing import List, Optional, Union

from . import _library
from ._library import DTC_Handle, call, encode_path, encode_text, refuse_bool, timeout_ms
from ._owned import OwnedHandle
from .errors import CorviduError
from ._listing import check_one_selector, port_of_serial
from .link import PathLike, address_value, port_value
from .records import Features, MemoryWindow, Message

DTC_ERR_TIMEOUT = -8
WAIT_FOREVER = 0xFFFFFFFF
DEFAULT_RECEIVE_SIZE = 1 << 20
POLLS_PER_WAIT_STEP = 20  # back-to-back polls per readiness call of a timed wait
WAIT_STEP_PAUSE = 0.01  # seconds between the readiness calls of a timed wait


class Connection(OwnedHandle[DTC_Handle]):
    """An open driver connection to a probe.

    Open one with :meth:`Connection.open`; use it as a context manager, or call
    :meth:`close`. Calls on one connection take turns; other connections, to this probe or
    others, are not held up by it. Connections to the same probe share it::

        with corvidu_io.Connection.open("USB:49159", "lab") as conn:
            conn.send(b"ping")
            print(conn.receive().data)
    """

    def __init__(self, handle: DTC_Handle, port: str, name: str) -> None:
        """Wraps a handle that DTC_IO_Open gave; use :meth:`open` instead."""
        super().__init__(handle)
        self.port = port  #: the port string the connection was opened with
        self.name = name  #: the connection's name, as the error trail shows it
        self._timeout: Optional[float] = None

    @classmethod
    def open(cls, port: Union[str, int, None] = None, name: str = "python", *,
             com: Optional[int] = None, serial: Optional[str] = None,
             timeout: Optional[float] = None) -> "Connection":
        """Opens a connection.

        Args:
            port: a port string as host debuggers pass it (``"USB:49159"``: the number after
                the last ':' is the port value), or a port value (the position of an attached
                probe, or ``0xC000 | n`` for COM n). The first attached probe when neither
                `port` nor `com` is given.
            name: the connection's name, kept (cut to 31 characters) for the error trail.
            com: the probe on COM `com` instead of `port`.
            serial: the attached probe with this USB serial number instead; raises
                :class:`LookupError` when there is none, or several.
            timeout: the longest wait for one reply from the probe, in seconds (see
                :attr:`timeout`); None keeps what the probe's link has.
        """
        timeout_ms(timeout)  # a bad value is refused before the port opens
        check_one_selector(port, com, serial)
        if serial is not None:
            text = f"USB:{port_of_serial(serial)}"
        elif isinstance(port, str):
            if com is not None:
                raise ValueError("give a port or a COM number, not both")
            text = port
        else:
            text = f"USB:{port_value(port, com)}"
        handle = DTC_Handle()
        call("DTC_IO_Open", encode_text(text, "a port string"),
             encode_text(name, "a connection name"), byref(handle))
        connection = cls(handle, text, name)
        if timeout is not None:
            try:
                connection.timeout = timeout
            except BaseException:
                connection.close()
                raise
        return connection

    @property
    def timeout(self) -> Optional[float]:
        """The longest wait for one reply from the probe, in seconds, as this connection last
        set it (None: not set here). The limit belongs to the probe's link, so it holds for
        every connection to the same probe, and the one set last holds for all of them. A
        call whose reply does not come in time raises :class:`~corvidu_io.CorviduError` with
        the reason ``NO_REPLY`` after about this long."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._call("CVIO_SetConnectionTimeout", timeout_ms(seconds))
        self._timeout = seconds

    # ---- Life ----------------------------------------------------------------------------

    _kind = "connection"

    def cancel(self) -> None:
        """Asks the message call running on this connection (a :meth:`send` of many chunks,
        a :meth:`receive`, a wait for a message) to stop at its next chunk or poll; from any
        thread. The call then raises :class:`~corvidu_io.CancelledError`, whose
        ``failure.text`` says what the probe holds. Nothing happens when none runs or the
        connection is closed; other connections to the probe go on."""
        handle = self._handle
        if handle is not None:
            _library.cancel("CVIO_CancelConnectionOperation", handle)

    def close(self) -> None:
        """Closes the connection; the last connection of a probe closes its link."""
        super().close()

    def _release(self, handle: DTC_Handle) -> None:
        _library.call_unchecked("DTC_IO_Close", handle)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<corvidu_io.Connection {self.port!r} {self.name!r} {state}>"

    # ---- Messages ------------------------------------------------------------------------

    def send(self, data: bytes, msg_id: int = 0, dest_id: int = 0) -> None:
        """Sends a message (at least one byte). `msg_id` comes back with the next received
        message; `dest_id` does not travel to the probe."""
        payload = bytes(data)
        if not payload:
            raise ValueError("a message has at least one byte")
        if len(payload) > 0xFFFFFFFF:
            raise ValueError("a message is at most 4 GiB - 1 bytes")
        self._call("DTC_IO_Send", dest_id, msg_id, payload, len(payload))

    def receive_ready(self, polls: Optional[int] = None) -> bool:
        """True when the probe has a message waiting.

        With `polls` None it waits, with growing pauses, up to the connection's USB time-out
        (the option ``EmuUsbTimeoutSeconds``); with a number n it polls n + 2 times back to
        back and does not pause.
        """
        refuse_bool(polls, "polls")
        timeout = WAIT_FOREVER if polls is None else polls
        if not 0 <= timeout <= WAIT_FOREVER:
            raise ValueError(f"polls {polls} is not an unsigned 32-bit number")
        rc = self._call("DTC_IO_Receive_Ready", timeout,
                        ok=lambda rc: rc in (0, DTC_ERR_TIMEOUT))
        return rc == 0

    def wait_for_message(self, timeout: Optional[float] = None) -> None:
        """Waits until a message waits: up to `timeout` seconds, or with None as
        :meth:`receive_ready` does. Raises :class:`CorviduError` with code -8 when none came."""
        if timeout is not None:
            refuse_bool(timeout, "a timeout")
            if timeout != timeout:
                raise ValueError("a timeout of nan s: give a number of seconds, or None")
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.receive_ready(POLLS_PER_WAIT_STEP):
                    return
                # A short pause between steps leaves the connection free for other threads.
                remaining = deadline - time.monotonic()
                if remaining > 0:
                    time.sleep(min(WAIT_STEP_PAUSE, remaining))
        # One more readiness call, which raises with its trail and reason when nothing came.
        polls = WAIT_FOREVER if timeout is None else POLLS_PER_WAIT_STEP
        self._call("DTC_IO_Receive_Ready", polls)

    def receive(self, size: int = DEFAULT_RECEIVE_SIZE, *, wait: bool = True,
                timeout: Optional[float] = None) -> Message:
        """Reads the waiting message, at most `size` bytes of it (the rest of a longer one is
        dropped by the library).

        With `wait` (the default) it first waits for a message as :meth:`wait_for_message`
        does; without, it reads what waits now, which may be nothing (empty data).
        """
        refuse_bool(size, "a receive size")
        if size < 1 or size > 0xFFFFFFFF:
            raise ValueError(f"receive size {size} is not in 1..4 GiB - 1")
        if wait:
            self.wait_for_message(timeout)
        buffer = ctypes.create_string_buffer(size)
        sender, msg_id, count = c_uint32(), c_int32(), c_uint32()
        self._call("DTC_IO_Receive", byref(sender), byref(msg_id), buffer, size, byref(count),
                   0)
        return Message(buffer.raw[:count.value], sender.value, msg_id.value)

    def local_id(self) -> int:
        """The connection's own id, reported as the sender of received messages."""
        value = c_uint32()
        self._call("DTC_IO_Local_Id", byref(value))
        return value.value

    # ---- Features and firmware -----------------------------------------------------------

    @staticmethod
    def _detail(handle: DTC_Handle, index: int, words: int) -> List[int]:
        buffer = (c_uint32 * words)()
        written = c_uint32()
        # The call answers -1 for every item it accepts; the count written tells.
        call("DTC_IO_Get_Feature_Detail", handle, index, buffer, ctypes.sizeof(buffer),
             byref(written), ok=lambda rc: rc in (0, -1))
        if written.value != ctypes.sizeof(buffer):
            raise CorviduError("DTC_IO_Get_Feature_Detail", -1, None)
        return list(buffer)

    def features(self) -> Features:
        """The feature block read at the probe's first open (without USB ids and MAC)."""
        with self._using() as h:
            (id_,), (version,), (flags,), (flash_size,) = (self._detail(h, i, 1)
                                                           for i in range(4))
            windows = tuple(MemoryWindow(*self._detail(h, 4 + i, 2)) for i in range(3))
        return Features(id_, version, flags, flash_size, windows)  # type: ignore[arg-type]

    def feature_array(self) -> List[int]:
        """The probe's feature array, as 32-bit words."""
        with self._using() as handle:
            return _library.feature_words("DTC_IO_Get_Feature_Array", handle)

    def firmware_version(self) -> str:
        """The firmware version text; empty when the probe refused to give it."""
        with self._using() as handle:
            return _library.version_text("DTC_IO_Get_Firmware_Version", handle)

    def load_application(self, path: PathLike, load_address: int) -> None:
        """Downloads the application file into the probe's memory and starts it."""
        self._call("DTC_IO_Load_Application", encode_path(path),
                   address_value(load_address, "load address"))
