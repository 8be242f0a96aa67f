"""A probe link: the probe-level face for maintenance (``ZQ55xx_*`` and the extensions)."""

from __future__ import annotations

import ctypes
import ipaddress
import os
import signal
import threading
from ctypes import byref, c_int32
from typing import Any, Callable, List, Optional, Union

from . import _library
from ._library import ProgressFn, ZQ_Link, call, encode_path, refuse_bool, timeout_ms
from ._listing import check_one_selector, port_of_serial
from ._owned import OwnedHandle
from .errors import CorviduError
from .records import (CONFIG_SECTOR_SIZE, FLAG_USB_SERIAL, Features, NetworkSettings, Phase,
                      features_from_sector, network_from_sector, stored_word)

PathLike = Union[str, bytes, "os.PathLike[str]"]
#: An image for the long operations: a file's path, or the image's bytes themselves.
Image = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview]
Address = Union[str, int, ipaddress.IPv4Address]  # as ipaddress.IPv4Address takes it
#: A progress callback: ``progress(phase, done, total)``.
Progress = Callable[[Phase, int, int], Any]

MAX_PAYLOAD = 568  # bytes of one link packet's payload
FLASH_SECTOR_SIZE = 4096  # the probe erases its flash in sectors of this size
FLASH_WINDOW_MOST = 32  # the most flash requests that may be in flight on a link
PORT_COM_BITS = 0xC000


def port_com(com: int) -> int:
    """The port value that names COM `com` (1 to 255)."""
    refuse_bool(com, "a COM number")
    if not 1 <= com <= 255:
        raise ValueError(f"COM number {com} is not in 1..255")
    return PORT_COM_BITS | com


def address_value(address: int, what: str) -> int:
    """`address` when it is an unsigned 32-bit number; ValueError otherwise (ctypes would cut
    it to 32 bits without a word)."""
    refuse_bool(address, what)
    if not 0 <= address <= 0xFFFFFFFF:
        raise ValueError(f"{what} {address:#x} is not an unsigned 32-bit number")
    return address


def flash_window_value(requests: int) -> int:
    """`requests` when it is a flash window the library takes: a whole number from 1 to
    FLASH_WINDOW_MOST; ValueError otherwise (TypeError for True and False)."""
    refuse_bool(requests, "a flash window")
    if not isinstance(requests, int) or not 1 <= requests <= FLASH_WINDOW_MOST:
        raise ValueError(f"a flash window of {requests!r}: give a whole number of requests from "
                         f"1 to {FLASH_WINDOW_MOST}")
    return requests


def port_value(port: Optional[int], com: Optional[int]) -> int:
    if com is not None:
        if port is not None:
            raise ValueError("give a port value or a COM number, not both")
        return port_com(com)
    port = 0 if port is None else port
    refuse_bool(port, "a port value")
    if not 0 <= port <= 0xFFFFFFFF:
        raise ValueError(f"port value {port} is not an unsigned 32-bit number")
    return port


class _DeferredInterrupt:
    """Keeps Ctrl-C for the end of a long operation.

    Python runs a signal's handler at the next Python code it executes, which during an
    operation is a progress call; ctypes would print and drop the KeyboardInterrupt raised
    there, and the operation would seem to have gone well. So while the operation runs on the
    main thread, SIGINT is only noted; once it has ended, the handler that was in place gets
    it (the default one raises KeyboardInterrupt then). Other threads never run signal
    handlers and need nothing of this.
    """

    def __init__(self) -> None:
        self._previous: Any = None
        self._pending = False

    def __enter__(self) -> "_DeferredInterrupt":
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):
                signal.signal(signal.SIGINT, self._note)
                self._previous = previous
        return self

    def _note(self, _signum: int, _frame: Any) -> None:
        self._pending = True

    def __exit__(self, *exc: Any) -> None:
        previous, self._previous = self._previous, None
        if previous is None:
            return
        signal.signal(signal.SIGINT, previous)
        if self._pending:
            previous(signal.SIGINT, None)


class _ProgressRelay:
    """Hands the library's progress calls to a Python callable.

    An exception raised by the callable cannot stop the operation in the library: it is kept,
    the callable is not called again, and the exception is raised when the operation ends.
    Ctrl-C comes out the same way (see :class:`_DeferredInterrupt`).
    """

    def __init__(self, progress: Optional[Progress]) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.function = ProgressFn(self._relay) if progress else ProgressFn()

    def _relay(self, _context: Any, phase: int, done: int, total: int) -> None:
        if self.error is not None or self.progress is None:
            return
        try:
            self.progress(Phase(phase) if phase in Phase._value2member_map_ else phase, done,
                          total)
        except BaseException as e:  # noqa: B902 - KeyboardInterrupt is kept for later too
            self.error = e

    def run(self, name: str, handle: ZQ_Link, *args: Any) -> None:
        with _DeferredInterrupt():
            try:
                call(name, handle, *args, self.function, None)
            except CorviduError:
                if self.error is not None:
                    raise self.error  # the operation's failure stays as its context
                raise
        if self.error is not None:
            raise self.error


class Link(OwnedHandle[ZQ_Link]):
    """An open probe link.

    Open one with :meth:`Link.open`; use it as a context manager, or call :meth:`close`::

        with corvidu_io.Link.open(com=7) as link:
            print(link.firmware_version())

    Calls on one link take turns; links to different probes work side by side from different
    threads, and closing one never waits for another. Every method blocks until the probe has
    answered. Failures raise a :class:`~corvidu_io.CorviduError` of the failure's reason.
    """

    def __init__(self, handle: ZQ_Link, port: int) -> None:
        """Wraps a link handle that ZQ55xx_Open gave; use :meth:`open` instead."""
        super().__init__(handle)
        self.port = port  #: the port value the link was opened with
        self._timeout: Optional[float] = None
        self._flash_window = 1  # a new link's, in the library too

    @classmethod
    def open(cls, port: Optional[int] = None, *, com: Optional[int] = None,
             application: Optional[PathLike] = None, load_address: int = 0,
             serial: Optional[str] = None, timeout: Optional[float] = None) -> "Link":
        """Opens a link to a probe at 115200 baud.

        Args:
            port: the position of an attached probe among those :func:`list_probes` lists
                (0 when neither `port` nor `com` is given), or a raw port value.
            com: the probe on COM `com` (1 to 255) instead.
            application: a file to download into the probe's memory and start, if given.
            load_address: where the application goes.
            serial: the attached probe with this USB serial number instead; raises
                :class:`LookupError` when there is none, or several.
            timeout: the longest wait for one reply from the probe, in seconds (see
                :attr:`timeout`); None keeps the library's default. The open itself, and
                the application given, are not bound by it.
        """
        timeout_ms(timeout)  # a bad value is refused before the port opens
        check_one_selector(port, com, serial)
        value = port_of_serial(serial) if serial is not None else port_value(port, com)
        app = encode_path(application) if application is not None else None
        load_address = address_value(load_address, "load address")
        handle = ZQ_Link()
        try:
            call("ZQ55xx_Open", value, byref(handle), app, load_address)
        except CorviduError:
            # After a failed write of the opening zero bytes the link is open all the same.
            if handle.value:
                _library.call_unchecked("ZQ55xx_Close", handle)
            raise
        link = cls(handle, value)
        if timeout is not None:
            try:
                link.timeout = timeout
            except BaseException:
                link.close()
                raise
        return link

    @property
    def timeout(self) -> Optional[float]:
        """The longest wait for one reply from the probe, in seconds, or None for the
        library's default (about 65 s for a reply to begin). A call whose reply does not come
        in time raises :class:`~corvidu_io.CorviduError` with the reason ``NO_REPLY`` after
        about this long; the link stays usable, and its next call first brings it back in
        step with the probe."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._call("CVIO_SetLinkTimeout", timeout_ms(seconds))
        self._timeout = seconds

    @property
    def flash_window(self) -> int:
        """How many flash requests (the erases and program requests of a firmware update or an
        application store, and a store's verifies) may be in flight on this link: 1 to 32,
        1 for a new link, one request at a time. With a window of W the library sends up to W
        of them ahead of their replies; the requests and their order are the same, only the
        waiting between them changes, so that an update across a link with a long round trip
        (a probe on the network) takes about 1/W of the round trips. The first failure ends
        the operation; its :class:`~corvidu_io.CorviduError` names the command that failed,
        and its text the request's flash address and how many more were in flight."""
        return self._flash_window

    @flash_window.setter
    def flash_window(self, requests: int) -> None:
        requests = flash_window_value(requests)
        with self._using() as handle:
            call("CVIO_SetFlashWindow", handle, requests)
            self._flash_window = requests

    # ---- Life ----------------------------------------------------------------------------

    _kind = "link"

    def close(self) -> None:
        """Closes the port (restoring its settings). Closing a closed link does nothing."""
        super().close()

    def _release(self, handle: ZQ_Link) -> None:
        call("ZQ55xx_Close", handle)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<corvidu_io.Link port=0x{self.port:04x} {state}>"

    # ---- Link packets --------------------------------------------------------------------

    def send_packet(self, payload: bytes) -> None:
        """Sends one link packet of 1 to 568 payload bytes."""
        data = bytes(payload)
        if not 1 <= len(data) <= MAX_PAYLOAD:
            raise ValueError(f"a link packet carries 1 to {MAX_PAYLOAD} bytes, not {len(data)}")
        sent = c_int32()
        self._call("ZQ55xx_PktSend", data, len(data), byref(sent))

    def receive_packet(self) -> bytes:
        """Receives one link packet and returns its payload."""
        buffer = ctypes.create_string_buffer(MAX_PAYLOAD)
        length = c_int32()
        self._call("ZQ55xx_PktRecv", buffer, byref(length))
        return buffer.raw[:length.value]

    def send_break(self, count: int = 56) -> None:
        """Writes `count` (1 to 568) zero bytes, without a header."""
        refuse_bool(count, "a break's count")
        if not 1 <= count <= MAX_PAYLOAD:
            raise ValueError(f"a break is 1 to {MAX_PAYLOAD} zero bytes, not {count}")
        self._call("ZQ55xx_SendBreak", count)

    # ---- What the probe says about itself ------------------------------------------------

    def firmware_version(self) -> str:
        """The firmware version text; empty when the probe refused to give it."""
        with self._using() as handle:
            return _library.version_text("ZQ55xx_FirmwareVersion", handle)

    def feature_array(self) -> List[int]:
        """The probe's feature array, as 32-bit words."""
        with self._using() as handle:
            return _library.feature_words("ZQ55xx_GetFeatureArray", handle)

    def read_config_sector(self) -> bytes:
        """The whole 4096-byte configuration sector."""
        buffer = ctypes.create_string_buffer(CONFIG_SECTOR_SIZE)
        self._call("CVIO_ReadConfigSector", buffer, CONFIG_SECTOR_SIZE)
        return buffer.raw

    def write_config_sector(self, sector: bytes) -> None:
        """Writes a saved configuration sector back whole; the library reads it back and
        compares. `sector` must be 4096 bytes, as :meth:`read_config_sector` gave it."""
        data = bytes(sector)
        if len(data) != CONFIG_SECTOR_SIZE:
            raise ValueError(f"a configuration sector is {CONFIG_SECTOR_SIZE} bytes, "
                             f"not {len(data)}")
        self._call("CVIO_WriteConfigSector", data, CONFIG_SECTOR_SIZE)

    def features(self) -> Features:
        """The feature block, read from the probe's configuration sector now."""
        return features_from_sector(self.read_config_sector())

    # ---- Settings in the configuration sector --------------------------------------------

    def network_settings(self) -> NetworkSettings:
        """The network settings stored in the configuration sector."""
        return network_from_sector(self.read_config_sector())

    def set_network_settings(self, ip: Optional[Address] = None,
                             netmask: Optional[Address] = None,
                             gateway: Optional[Address] = None) -> None:
        """Stores the settings given; the others stay.

        An IP address other than 0.0.0.0 also sets the IP-configured flag; 0.0.0.0 clears the
        flag and keeps the stored address (with all three given, netmask and gateway are then
        kept too). Addresses are texts such as ``"10.0.0.7"`` or ``ipaddress.IPv4Address``
        values; the sector stores them first octet first. With all three given the sector is
        rewritten once, otherwise once for each.
        """
        words = [None if a is None else stored_word(a) for a in (ip, netmask, gateway)]
        if None not in words:
            self._call("ZQ55xx_ProgramNetworkAddress", *words)
            return
        with self._using() as handle:
            for name, word in zip(("ZQ55xx_ConfigureIP", "ZQ55xx_ConfigureNetmask",
                                   "ZQ55xx_ConfigureGatewayIP"), words):
                if word is not None:
                    call(name, handle, word)

    def usb_serial(self) -> bool:
        """The USB-serial flag, as stored in the configuration sector."""
        return bool(self.features().flags & FLAG_USB_SERIAL)

    def set_usb_serial(self, on: bool) -> None:
        """Sets or clears the USB-serial flag."""
        self._call("ZQ55xx_ConfigureUSBSerial", 1 if on else 0)

    # ---- Long operations -----------------------------------------------------------------

    def firmware_update(self, image: Image, address: int = 0,
                        progress: Optional[Progress] = None, *,
                        window: Optional[int] = None) -> None:
        """Wraps the firmware image, erases the flash from `address`, programs and verifies
        it. `progress(phase, done, total)` is called as it goes (erase, program, verify, done).
        Not undoable: a failure after the erase leaves the range erased.

        `image` is the path of the image file (``str`` or a path object), or the image itself
        (``bytes``, ``bytearray`` or ``memoryview``). A file is read once, whole, before
        anything is sent; bytes are taken as they are when the call begins. Either way, what
        the file or the object holds afterwards changes nothing that is written.

        `address` must be the start of a 4096-byte flash sector (the probe refuses to erase
        from elsewhere): another raises ValueError before anything is sent.

        `window`, when given, is the :attr:`flash_window` of this update alone (1 to 32): the
        link's own window is put back when it ends, also when it fails. A bad value raises
        ValueError before anything is sent."""
        address = address_value(address, "firmware address")
        if address % FLASH_SECTOR_SIZE:
            raise ValueError(f"firmware address 0x{address:08x} is not the start of a "
                             f"{FLASH_SECTOR_SIZE}-byte flash sector")
        _run_on_image(self, "CVIO_FirmwareUpdate", image, address, progress, window)

    def store_application(self, image: Image, load_address: int,
                          progress: Optional[Progress] = None, *,
                          window: Optional[int] = None) -> None:
        """Stores the application in flash and records it, to be loaded at `load_address`
        (which must lie in memory window 0 with room for it). `image` is a path or the
        application's bytes, and `window` the flash window of this store alone, as for
        :meth:`firmware_update`."""
        _run_on_image(self, "CVIO_StoreApplication", image,
                      address_value(load_address, "load address"), progress, window)

    def load_application(self, image: Image, load_address: int,
                         progress: Optional[Progress] = None) -> None:
        """Downloads the application into the probe's memory at `load_address` and starts
        it. `image` is a path or the application's bytes, as for :meth:`firmware_update`."""
        _run_on_image(self, "CVIO_LoadApplication", image,
                      address_value(load_address, "load address"), progress)


def _run_on_image(link: Link, export: str, image: Image, address: int,
                  progress: Optional[Progress], window: Optional[int] = None) -> None:
    """Runs the path call `export` on a path, or its image form (``export`` + ``Image``) on
    bytes, with the flash window `window` when one is given and the link's own put back
    afterwards; the link is held for all of it. The bytes are copied once here: a
    ``bytearray`` changed from the progress callback changes nothing that is written."""
    if window is not None:
        window = flash_window_value(window)
    if isinstance(image, (bytes, bytearray, memoryview)):
        data = bytes(image)
        if len(data) > 0xFFFFFFFF:
            raise ValueError(f"an image of {len(data)} bytes is longer than 4 GiB - 1")
        name, args = export + "Image", (data, len(data), address)
    else:
        name, args = export, (encode_path(image), address)
    relay = _ProgressRelay(progress)
    with link._using() as handle:
        if window is None:
            relay.run(name, handle, *args)
            return
        call("CVIO_SetFlashWindow", handle, window)
        try:
            relay.run(name, handle, *args)
        finally:
            call("CVIO_SetFlashWindow", handle, link._flash_window)
