"""What the probe reports about itself, decoded: its feature block, network settings, the list
of attached probes, messages and progress phases."""

from __future__ import annotations

import enum
import ipaddress
import struct
from dataclasses import dataclass
from typing import Optional, Tuple

CONFIG_SECTOR_ADDRESS = 0x007FF000
CONFIG_SECTOR_SIZE = 4096
FLAG_USB_SERIAL = 0x00001000
FLAG_IP_CONFIGURED = 0x00010000

# Where the configuration sector keeps its words (unsigned 32-bit, little-endian).
_FEATURE_BLOCK = struct.Struct("<13I")
_NETWORK = struct.Struct("<3I")
_NETWORK_OFFSET = 52


class Phase(enum.IntEnum):
    """The phases of a long operation, in the order they come."""

    ERASE = 0  #: done/total: sectors erased
    PROGRAM = 1  #: done/total: bytes programmed
    VERIFY = 2  #: done/total: bytes verified
    DOWNLOAD = 3  #: done/total: bytes written to probe memory
    DONE = 4  #: the operation succeeded
    FAILED = 5  #: the operation failed after its first report (reported once, last)


@dataclass(frozen=True)
class MemoryWindow:
    """One of the probe's memory windows."""

    address: int
    length: int


@dataclass(frozen=True)
class Features:
    """The probe's feature block.

    Read from a :class:`~corvidu_io.Link`, it holds every word of the block. Read from a
    :class:`~corvidu_io.Connection`, it is the copy taken when the probe's first connection
    opened, and the driver interface does not give the USB ids and the MAC address: ``vid``,
    ``pid`` and ``mac`` are None then.
    """

    id: int
    version: int
    flags: int
    flash_size: int
    memory_windows: Tuple[MemoryWindow, MemoryWindow, MemoryWindow]
    vid: Optional[int] = None
    pid: Optional[int] = None
    mac: Optional[str] = None

    @property
    def usb_serial(self) -> bool:
        """The USB-serial flag."""
        return bool(self.flags & FLAG_USB_SERIAL)

    @property
    def ip_configured(self) -> bool:
        """The IP-configured flag: the probe uses its stored IP address."""
        return bool(self.flags & FLAG_IP_CONFIGURED)

    @property
    def version_text(self) -> str:
        """The feature version as major.minor.patch (16, 8 and 8 bits)."""
        v = self.version
        return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"

    @property
    def erased(self) -> bool:
        """True when the block reads as erased flash (every word 0xFFFFFFFF)."""
        words = (self.id, self.version, self.flags, self.flash_size)
        return all(w == 0xFFFFFFFF for w in words) and all(
            w.address == 0xFFFFFFFF and w.length == 0xFFFFFFFF for w in self.memory_windows)


def format_mac(mac_low: int, mac_high: int) -> str:
    """The MAC address: MacHigh holds its first two bytes in its low half, MacLow the last
    four, each most significant byte first."""
    octets = struct.pack(">H", mac_high & 0xFFFF) + struct.pack(">I", mac_low)
    return ":".join(f"{b:02x}" for b in octets)


def features_from_sector(sector: bytes) -> Features:
    """Decodes the feature block at the start of a configuration sector."""
    (id_, flags, vid_pid, mac_low, mac_high, version, flash_size, m0a, m0l, m1a, m1l, m2a,
     m2l) = _FEATURE_BLOCK.unpack_from(sector, 0)
    windows = (MemoryWindow(m0a, m0l), MemoryWindow(m1a, m1l), MemoryWindow(m2a, m2l))
    return Features(id_, version, flags, flash_size, windows, vid=vid_pid >> 16,
                    pid=vid_pid & 0xFFFF, mac=format_mac(mac_low, mac_high))


@dataclass(frozen=True)
class NetworkSettings:
    """The network settings kept in the configuration sector."""

    ip: ipaddress.IPv4Address
    netmask: ipaddress.IPv4Address
    gateway: ipaddress.IPv4Address
    configured: bool  #: the IP-configured flag: the probe uses `ip` when set


def stored_word(address: "str | int | ipaddress.IPv4Address") -> int:
    """An IPv4 address as the configuration sector stores it: the first octet in the lowest
    byte, so the flash bytes read in the address's own order."""
    return int.from_bytes(ipaddress.IPv4Address(address).packed, "little")


def address_of_word(word: int) -> ipaddress.IPv4Address:
    return ipaddress.IPv4Address(word.to_bytes(4, "little"))


def network_from_sector(sector: bytes) -> NetworkSettings:
    ip, netmask, gateway = _NETWORK.unpack_from(sector, _NETWORK_OFFSET)
    flags = struct.unpack_from("<I", sector, 4)[0]
    return NetworkSettings(address_of_word(ip), address_of_word(netmask),
                           address_of_word(gateway), bool(flags & FLAG_IP_CONFIGURED))


PORT_KIND_USB = 0  #: a serial device of the system (USB, or a ports-directory entry on Linux)
PORT_KIND_NETWORK = 1  #: a probe reached over the network

#: The index of a probe that no port value reaches (on Linux, a probe on USB left without a
#: COM number): listed so that it is seen, but it cannot be opened.
NO_INDEX = 0xFFFFFFFF


@dataclass(frozen=True)
class ProbeInfo:
    """An attached probe, as :func:`~corvidu_io.list_probes` finds it."""

    index: int  #: position among the attached probes: ``Link.open(index)`` opens it
    com: int  #: n of COMn: ``Link.open(com=n)`` opens it too
    name: str  #: the friendly name of its port
    present: bool  #: attached now
    serial_number: str = ""  #: its USB serial number: ``Link.open(serial=...)``; "" unknown
    vid: int = 0  #: USB vendor id, 0 when unknown
    pid: int = 0  #: USB product id, 0 when unknown
    device_path: str = ""  #: Linux: its tty's device node; Windows: its device instance id
    kind: int = PORT_KIND_USB  #: :data:`PORT_KIND_USB` or :data:`PORT_KIND_NETWORK`

    @property
    def reachable(self) -> bool:
        """False for a probe listed without a port value that opens it."""
        return self.index != NO_INDEX


@dataclass(frozen=True)
class Message:
    """A message read from the probe."""

    data: bytes
    sender_id: int  #: the connection's local id (the driver interface reports that)
    msg_id: int  #: the message id of the connection's last send
