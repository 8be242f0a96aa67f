"""The attached probes: the listing, and finding a probe by its USB serial number."""

from __future__ import annotations

from ctypes import byref, c_uint32
from typing import List, Optional

from . import _library
from .records import ProbeInfo


def list_probes() -> List[ProbeInfo]:
    """The attached probes, in the order that index-based port values use, each with its USB
    identity; a probe that no port value reaches (``reachable`` false) comes last."""
    count = c_uint32()
    _library.call("CVIO_ListProbeDetails", None, 0, byref(count))
    while True:
        # Room for a few more, as a probe may come between the two calls.
        capacity = count.value + 4
        records = (_library.ProbeDetailRecord * capacity)()
        _library.call("CVIO_ListProbeDetails", records, capacity, byref(count))
        if count.value <= capacity:
            break
    return [ProbeInfo(r.index, r.com_number, _library.text_of(r.friendly_name),
                      bool(r.present), _library.text_of(r.serial_number), r.vid, r.pid,
                      _library.text_of(r.device_path), r.kind)
            for r in records[:count.value]]


def probe_with_serial(serial: str) -> ProbeInfo:
    """The one attached probe whose USB serial number is `serial` (compared exactly).

    Raises :class:`LookupError` when no attached probe has it, when several have it (naming
    them), or when the probe is listed but no port value reaches it.
    """
    if not isinstance(serial, str) or not serial:
        raise ValueError("a serial number is a non-empty text")
    probes = list_probes()
    found = [p for p in probes if p.serial_number == serial]
    if not found:
        known = ", ".join(repr(p.serial_number) for p in probes if p.serial_number) or "none"
        raise LookupError(f"no attached probe has the serial number {serial!r} "
                          f"(serial numbers attached: {known})")
    if len(found) > 1:
        where = ", ".join(f"COM{p.com} at {p.device_path}" for p in found)
        raise LookupError(f"{len(found)} attached probes have the serial number {serial!r}: "
                          f"{where}")
    if not found[0].reachable:
        raise LookupError(f"the probe with the serial number {serial!r} has no COM number "
                          f"to open it by")
    return found[0]


def port_of_serial(serial: str) -> int:
    """The port value that opens the probe with USB serial number `serial`: its COM number
    where it has one (which stays with the probe), else its position."""
    probe = probe_with_serial(serial)
    return 0xC000 | probe.com if 1 <= probe.com <= 255 else probe.index


def check_one_selector(port: object, com: Optional[int], serial: Optional[str]) -> None:
    if serial is not None and (port is not None or com is not None):
        raise ValueError("give a port, a COM number or a serial number, not several")
