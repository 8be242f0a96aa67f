"""A labgrid driver for a Corvid probe: ``CorvidDriver``.

Importing this module registers the driver with labgrid's target factory; it needs labgrid
(Debian: ``python3-labgrid``), which the rest of the package does not. Name it in the
environment's ``imports`` and bind it to the probe's port::

    imports:
      - corvidu_io.labgrid
    targets:
      main:
        resources:
          USBSerialPort:
            match:
              ID_SERIAL_SHORT: "S0004"
        drivers:
          CorvidDriver: {}

Then ``target.get_driver("CorvidDriver").firmware_update("firmware.bin")``. The driver binds
to a local ``SerialPort`` (``RawSerialPort``, ``USBSerialPort``), opened by its device path, or
to a ``NetworkSerialPort`` that an exporter serves through ser2net, opened as
``rfc2217://HOST:PORT`` or ``socket://HOST:PORT`` (its protocol ``raw``) through labgrid's proxy
when the place has one. No port map is needed: the link opens the port itself.

Activating the driver opens the probe's link (a port that another user holds fails the
activation with :class:`~corvidu_io.PortInUseError`); deactivating closes it, so that another
user of the place can open it.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Dict, Optional

import attr
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

from .link import Address, Image, Link
from .records import Phase, features_from_sector, network_from_sector

__all__ = ["CorvidDriver", "port_url"]

# The record of a stored application in the configuration sector: a magic word, the
# application's flash address, its load address, its size, and the magic word inverted.
_APP_RECORD = 256
_APP_RECORD_MAGIC = 0xB00A1802


def _word(sector: bytes, offset: int) -> int:
    return int.from_bytes(sector[offset:offset + 4], "little")


def _stored_application(sector: bytes) -> Optional[Dict[str, int]]:
    if (_word(sector, _APP_RECORD) != _APP_RECORD_MAGIC or
            _word(sector, _APP_RECORD + 16) != _APP_RECORD_MAGIC ^ 0xFFFFFFFF):
        return None
    return {"flash_address": _word(sector, _APP_RECORD + 4),
            "load_address": _word(sector, _APP_RECORD + 8),
            "size": _word(sector, _APP_RECORD + 12)}


def port_url(port: Any) -> str:
    """What the link opens for a labgrid port resource: a SerialPort's device path, or for a
    NetworkSerialPort ``rfc2217://HOST:PORT`` (protocol ``rfc2217``) or ``socket://HOST:PORT``
    (protocol ``raw``), through labgrid's proxy (an SSH forward) where the place needs one."""
    if not isinstance(port, NetworkSerialPort):
        if not port.port:
            raise ValueError(f"{port} names no device")
        return os.fspath(port.port)
    schemes = {"rfc2217": "rfc2217", "raw": "socket"}
    if port.protocol not in schemes:
        raise ValueError(f"{port}: protocol {port.protocol!r} is neither rfc2217 nor raw")
    host, number = proxymanager.get_host_and_port(port)
    if ":" in host:
        host = f"[{host}]"  # an IPv6 address
    return f"{schemes[port.protocol]}://{host}:{number}"


@target_factory.reg_driver
@attr.s(eq=False)
class CorvidDriver(Driver):
    """A Corvid probe on the bound port.

    Each operation is a labgrid step (the step reporter and the log show it) and needs the
    driver active. Failures raise the package's own exceptions (:class:`~corvidu_io.CorviduError`
    and its subclasses, ``ValueError`` for arguments refused before anything is sent).

    An image is a file's path or the image's bytes. labgrid's convention for a remote place is
    to copy a file to the exporter first (a ManagedFile); this driver needs none of that: the
    image is read here and goes to the probe over the link itself.

    Args:
        timeout: the longest wait for one reply from the probe, in seconds; also how long
            :meth:`receive` waits for a message unless told otherwise.
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    timeout = attr.ib(default=10.0, converter=float)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        self.link: Optional[Link] = None

    def on_activate(self) -> None:
        url = port_url(self.port)
        self.logger.debug("opening %s", url)
        self.link = Link.open(url=url, timeout=self.timeout)

    def on_deactivate(self) -> None:
        link, self.link = self.link, None
        if link is not None:
            link.close()

    def _progress(self, phase: Any, done: int, total: int) -> None:
        if done == 0 or done == total:
            name = phase.name.lower() if isinstance(phase, Phase) else str(phase)
            self.logger.info("%s: %d of %d", name, done, total)

    @Driver.check_active
    @step()
    def info(self) -> Dict[str, Any]:
        """What the probe says about itself: firmware version, identity, VID:PID, MAC,
        network settings, flags and the stored application (None when none is recorded)."""
        version = self.link.firmware_version()
        sector = self.link.read_config_sector()
        features = features_from_sector(sector)
        network = network_from_sector(sector)
        return {
            "firmware_version": version,
            "identity": features.id,
            "vid_pid": f"{features.vid:04x}:{features.pid:04x}",
            "mac": features.mac,
            "network": {"ip": str(network.ip), "netmask": str(network.netmask),
                        "gateway": str(network.gateway), "configured": network.configured},
            "flags": features.flags,
            "usb_serial": features.usb_serial,
            "stored_application": _stored_application(sector),
        }

    @Driver.check_active
    @step(args=["address"])
    def firmware_update(self, image: Image, address: int = 0) -> None:
        """Updates the probe's firmware with `image` (at flash `address`, a sector start)."""
        self.link.firmware_update(image, address, progress=self._progress)

    @Driver.check_active
    @step(args=["address"])
    def store_application(self, image: Image, address: int) -> None:
        """Stores the application in the probe's flash, to be loaded at `address`."""
        self.link.store_application(image, address, progress=self._progress)

    @Driver.check_active
    @step(args=["address"])
    def load_application(self, image: Image, address: int) -> None:
        """Downloads the application into the probe's memory at `address` and starts it."""
        self.link.load_application(image, address, progress=self._progress)

    @Driver.check_active
    @step(args=["ip", "netmask", "gateway"])
    def set_network(self, ip: Optional[Address] = None, netmask: Optional[Address] = None,
                    gateway: Optional[Address] = None) -> None:
        """Stores the network settings given; the others stay."""
        self.link.set_network_settings(ip=ip, netmask=netmask, gateway=gateway)

    @Driver.check_active
    @step(args=["on"])
    def set_usb_serial(self, on: bool) -> None:
        """Sets or clears the USB-serial flag."""
        self.link.set_usb_serial(on)

    @Driver.check_active
    @step()
    def send(self, message: bytes) -> None:
        """Sends one message to the probe's application."""
        self.link.send_message(message)

    @Driver.check_active
    @step(args=["timeout"], result=True)
    def receive(self, timeout: Optional[float] = None) -> bytes:
        """The next message from the probe's application, waiting up to `timeout` seconds
        (the driver's :attr:`timeout` when None); TimeoutError when none came."""
        return self.link.receive_message(self.timeout if timeout is None else timeout)
