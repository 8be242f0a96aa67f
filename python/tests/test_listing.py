"""The listing's USB identity of each probe, and opening a probe by its USB serial number, on
corvid-sim behind a fake sysfs tree: each simulator's ports-directory entry is linked, as udev
links it, to a ttyACM node that the fake sysfs describes as a USB device."""

from __future__ import annotations

import os

import pytest

import corvidu_io
from corvidu_io import Connection, Link

VERSION_5 = "Corvid probe on COM5"
VERSION_3 = "Corvid probe on COM3"


@pytest.fixture
def usb(tmp_path, monkeypatch, ports):
    """usb(sim, tty, serial, product): puts `sim` behind a USB tty with that serial number (its
    name stays the one the simulator's name file gives)."""
    sys_root = tmp_path / "sys"
    dev_root = tmp_path / "dev"
    (sys_root / "class" / "tty").mkdir(parents=True)
    dev_root.mkdir()
    monkeypatch.setenv("CORVIDU_IO_SYSFS", str(sys_root))
    monkeypatch.setenv("CORVIDU_IO_DEV", str(dev_root))
    monkeypatch.setenv("CORVIDU_IO_COM_TABLE", str(tmp_path / "com-numbers"))

    def plug(sim, tty, serial, product="Corvid Debug Probe"):
        entry = os.path.join(ports, f"COM{sim.com}")
        pty = os.path.realpath(entry)
        place = f"1-{sim.com}"
        device = sys_root / "devices" / "usb1" / place
        interface = device / f"{place}:1.0"
        tty_dir = interface / "tty" / tty
        tty_dir.mkdir(parents=True)
        for name, value in [("idVendor", "1209"), ("idProduct", "0001"), ("product", product),
                            ("serial", serial)]:
            (device / name).write_text(value + "\n")
        (tty_dir / "device").symlink_to(interface)
        (sys_root / "class" / "tty" / tty).symlink_to(tty_dir)
        (dev_root / tty).symlink_to(pty)
        os.unlink(entry)
        os.symlink(dev_root / tty, entry)
        return str(dev_root / tty)

    return plug


def test_list_probes_gives_each_probe_its_usb_identity(start_sim, usb):
    node5 = usb(start_sim(5), "ttyACM0", "S0004")
    node3 = usb(start_sim(3), "ttyACM1", "S0019")

    probes = corvidu_io.list_probes()

    assert [(p.index, p.com, p.name, p.serial_number, p.vid, p.pid, p.device_path, p.kind)
            for p in probes] == [
        (0, 3, "Corvid Debug Probe (COM3)", "S0019", 0x1209, 0x0001, node3,
         corvidu_io.PORT_KIND_USB),
        (1, 5, "Corvid Debug Probe (COM5)", "S0004", 0x1209, 0x0001, node5,
         corvidu_io.PORT_KIND_USB),
    ]
    assert all(p.present and p.reachable for p in probes)


def test_open_by_serial_reaches_that_probe(start_sim, usb):
    sim5 = start_sim(5, version=VERSION_5)
    sim3 = start_sim(3, version=VERSION_3)
    usb(sim5, "ttyACM0", "S0004")
    usb(sim3, "ttyACM1", "S0019")

    with Link.open(serial="S0004") as link:
        assert link.firmware_version() == VERSION_5
    assert len(sim5.requests("CMD_GET_FIRMWARE_VERSION")) == 1
    assert sim3.requests("CMD_GET_FIRMWARE_VERSION") == []

    with Connection.open(name="by serial", serial="S0019") as conn:
        assert conn.port == f"USB:{0xC000 | 3}"
        assert conn.firmware_version() == VERSION_3
    assert len(sim3.requests("CMD_GET_FIRMWARE_VERSION")) == 1
    assert len(sim5.requests("CMD_GET_FIRMWARE_VERSION")) == 1


def test_open_by_serial_refuses_what_it_cannot_tell_apart(start_sim, usb):
    sim5 = start_sim(5)
    sim3 = start_sim(3)
    usb(sim5, "ttyACM0", "S0004")
    usb(sim3, "ttyACM1", "S0004")

    with pytest.raises(LookupError, match="2 attached probes have the serial number 'S0004'"):
        Link.open(serial="S0004")
    with pytest.raises(LookupError, match=r"no attached probe .* 'S9999' .*'S0004'"):
        Connection.open(serial="S9999")
    with pytest.raises(ValueError, match="not several"):
        Link.open(com=5, serial="S0004")
    with pytest.raises(ValueError):
        Link.open(serial="")
    # Nothing was opened: no simulator saw a byte of a request.
    assert sim5.trace() == [] and sim3.trace() == []
