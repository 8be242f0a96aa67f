"""Links on corvid-sim: listing, opening, what the probe says, the long operations with
progress, the configuration sector's settings, and failures with their reasons."""

from __future__ import annotations

import ipaddress
import os
import signal
import subprocess
import sys

import pytest

import corvidu_io
from corvidu_io import CorviduError, Link, Phase, Reason
from conftest import PACKAGE_ROOT
from wire import (APP_FLASH, CONFIG, SECTOR, config_sector, feature_words, random_bytes, u32,
                  wrapped_firmware)

VERSION = "Corvid python tier 1.0"
FEATURES = [0x00010002, 0x00000010, 0xA1B2C3D4]
CMD_ERASE_FLASH = 0x000A


def test_list_probes_in_port_order(start_sim):
    start_sim(5, name="Corvid Debug Probe (COM5)")
    start_sim(3, name="Corvid Emulator CDC Serial Port (COM3)")

    probes = corvidu_io.list_probes()

    assert [(p.index, p.com, p.name, p.present) for p in probes] == [
        (0, 3, "Corvid Emulator CDC Serial Port (COM3)", True),
        (1, 5, "Corvid Debug Probe (COM5)", True),
    ]


def test_list_probes_empty(ports):
    assert corvidu_io.list_probes() == []


@pytest.mark.parametrize("how", [{"com": 6}, {"port": 1}, {"port": 0xC006}])
def test_open_reaches_the_chosen_probe(start_sim, how):
    other = start_sim(4)
    chosen = start_sim(6, version=VERSION, features=FEATURES)

    with Link.open(**how) as link:
        assert link.firmware_version() == VERSION
        assert link.feature_array() == FEATURES

    assert len(chosen.requests("CMD_GET_FIRMWARE_VERSION")) == 1
    assert len(chosen.requests("CMD_GET_FEATURE_ARRAY")) == 1
    assert other.requests("CMD_GET_FIRMWARE_VERSION") == []


def test_features_and_sector_as_the_flash_holds_them(sim):
    with Link.open(com=7) as link:
        sector = link.read_config_sector()
        features = link.features()
        settings = link.network_settings()

    flash = sim.flash()
    assert sector == config_sector(flash)
    w = feature_words(flash)
    assert (features.id, features.flags, features.version, features.flash_size) == (
        w[0], w[1], w[5], w[6])
    assert (features.vid << 16 | features.pid) == w[2]
    mac = bytes([w[4] >> 8 & 0xFF, w[4] & 0xFF]) + w[3].to_bytes(4, "big")
    assert features.mac == mac.hex(":")
    assert [(m.address, m.length) for m in features.memory_windows] == [
        (w[7], w[8]), (w[9], w[10]), (w[11], w[12])]
    assert settings.ip.packed == flash[CONFIG + 52:CONFIG + 56]
    assert settings.netmask.packed == flash[CONFIG + 56:CONFIG + 60]
    assert settings.gateway.packed == flash[CONFIG + 60:CONFIG + 64]


def assert_progress(calls, totals):
    """Each phase comes in one run, in the order of `totals`, with its total and counts that
    grow to it."""
    runs = [p for i, (p, _, _) in enumerate(calls) if i == 0 or calls[i - 1][0] != p]
    assert runs == list(totals)
    for phase, total in totals.items():
        done = [d for p, d, t in calls if p == phase]
        assert {t for p, d, t in calls if p == phase} == {total}, phase
        assert done == sorted(done) and done[-1] == total, phase


def test_firmware_update_with_progress(sim, tmp_path):
    image = random_bytes(100_000 + 1, seed=1)
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    calls = []

    with Link.open(com=7) as link:
        link.firmware_update(path, address=0x00100000,
                             progress=lambda *a: calls.append(a))

    wrapped = wrapped_firmware(image)
    assert sim.flash()[0x00100000:0x00100000 + len(wrapped)] == wrapped
    sectors = (len(wrapped) + SECTOR - 1) // SECTOR
    assert_progress(calls, {Phase.ERASE: sectors, Phase.PROGRAM: len(wrapped),
                            Phase.VERIFY: len(wrapped), Phase.DONE: len(wrapped)})
    assert len(sim.requests("CMD_ERASE_FLASH")) == sectors


def test_store_and_load_application_with_progress(sim, tmp_path):
    app = random_bytes(10 * 1024 + 100, seed=2)
    path = tmp_path / "app.bin"
    path.write_bytes(app)
    window0 = u32(sim.flash(), CONFIG + 28)
    stored, loaded = [], []

    with Link.open(com=7) as link:
        link.store_application(path, window0, progress=lambda *a: stored.append(a))
        link.load_application(str(path), window0, progress=lambda *a: loaded.append(a))

    padded = (len(app) + 255) & ~0xFF
    flash = sim.flash()
    assert flash[APP_FLASH:APP_FLASH + padded] == app + b"\xff" * (padded - len(app))
    assert u32(flash, CONFIG + 256 + 8) == window0  # the record's load address
    assert_progress(stored, {Phase.ERASE: (padded + SECTOR - 1) // SECTOR,
                             Phase.PROGRAM: padded, Phase.VERIFY: padded, Phase.DONE: padded})
    assert_progress(loaded, {Phase.DOWNLOAD: len(app), Phase.DONE: len(app)})
    written = sum(int(l.split("count=")[1].split()[0])
                  for l in sim.requests("CMD_WRITE_MEMORY"))
    assert written == len(app)
    assert len(sim.requests("CMD_START_APPLICATION")) == 1


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_long_operations_take_the_image_itself(sim, kind):
    firmware = random_bytes(5000, seed=21)
    app = random_bytes(6000, seed=22)
    window0 = u32(sim.flash(), CONFIG + 28)
    loaded = []

    with Link.open(com=7) as link:
        link.firmware_update(kind(firmware), address=0x00100000)
        link.store_application(kind(app), window0)
        link.load_application(kind(app), window0, progress=lambda *a: loaded.append(a))

    wrapped = wrapped_firmware(firmware)
    flash = sim.flash()
    assert flash[0x00100000:0x00100000 + len(wrapped)] == wrapped
    padded = (len(app) + 255) & ~0xFF
    assert flash[APP_FLASH:APP_FLASH + padded] == app + b"\xff" * (padded - len(app))
    assert u32(flash, CONFIG + 256 + 12) == padded  # the record's image size
    written = sum(int(l.split("count=")[1].split()[0])
                  for l in sim.requests("CMD_WRITE_MEMORY"))
    assert written == len(app)
    assert loaded[-1] == (Phase.DONE, len(app), len(app))


def test_image_changed_from_the_progress_callback_is_written_as_it_was_given(sim):
    image = bytearray(random_bytes(5000, seed=23))
    given = bytes(image)

    def progress(phase, done, total):
        image[:] = bytes(len(image))

    with Link.open(com=7) as link:
        link.firmware_update(image, address=0x00100000, progress=progress)

    wrapped = wrapped_firmware(given)
    assert sim.flash()[0x00100000:0x00100000 + len(wrapped)] == wrapped


def test_network_settings_and_usb_serial(sim):
    def network_bytes():
        return sim.flash()[CONFIG + 52:CONFIG + 64]

    with Link.open(com=7) as link:
        link.set_network_settings("10.0.0.7", "255.255.255.0", "10.0.0.1")
        assert network_bytes() == bytes([10, 0, 0, 7, 255, 255, 255, 0, 10, 0, 0, 1])
        assert link.network_settings() == corvidu_io.NetworkSettings(
            ipaddress.IPv4Address("10.0.0.7"), ipaddress.IPv4Address("255.255.255.0"),
            ipaddress.IPv4Address("10.0.0.1"), True)

        erases = len(sim.requests("CMD_ERASE_FLASH"))
        link.set_network_settings(gateway=ipaddress.IPv4Address("10.0.0.254"))
        assert network_bytes() == bytes([10, 0, 0, 7, 255, 255, 255, 0, 10, 0, 0, 254])
        assert len(sim.requests("CMD_ERASE_FLASH")) == erases + 1

        link.set_network_settings(ip="0.0.0.0")  # clears the flag, keeps the address
        assert network_bytes()[:4] == bytes([10, 0, 0, 7])
        assert not link.network_settings().configured

        flags = u32(sim.flash(), CONFIG + 4)
        link.set_usb_serial(not link.usb_serial())
        assert u32(sim.flash(), CONFIG + 4) == flags ^ 0x1000
        link.set_usb_serial(bool(flags & 0x1000))
        assert u32(sim.flash(), CONFIG + 4) == flags


def test_config_sector_written_back(sim):
    with Link.open(com=7) as link:
        saved = link.read_config_sector()
        changed = bytearray(saved)
        changed[1000:1004] = b"\x12\x34\x56\x78"
        link.write_config_sector(bytes(changed))
        assert config_sector(sim.flash()) == changed
        link.write_config_sector(saved)
        with pytest.raises(ValueError):
            link.write_config_sector(saved[:-1])
    assert config_sector(sim.flash()) == saved


def test_refused_command_raises_with_its_reason(start_sim, tmp_path):
    sim = start_sim(7, faults=["cmd=CMD_ERASE_FLASH,nth=1,kind=refuse,status=5"])
    path = tmp_path / "firmware.bin"
    path.write_bytes(random_bytes(5000, seed=3))

    with Link.open(com=7) as link, pytest.raises(CorviduError) as caught:
        link.firmware_update(path)

    e = caught.value
    assert (e.function, e.code, e.trail) == ("CVIO_FirmwareUpdate", -1, None)
    assert len(sim.replies("CMD_ERASE_FLASH")) == 1 and "status=0x0005" in sim.replies(
        "CMD_ERASE_FLASH")[0]
    assert sim.requests("CMD_WRITE_FLASH") == []
    assert e.reason == Reason.COMMAND_REFUSED
    assert (e.failure.command, e.failure.status) == (CMD_ERASE_FLASH, 5)
    assert e.failure.text and e.failure.text in str(e)


@pytest.mark.parametrize("make, reason", [
    (lambda p: p / "missing.bin", Reason.FILE_NOT_FOUND),
    (lambda p: p, Reason.NOT_REGULAR_FILE),  # a directory
])
def test_unusable_image_file(sim, tmp_path, make, reason):
    with Link.open(com=7) as link, pytest.raises(CorviduError) as caught:
        link.firmware_update(make(tmp_path))
    assert sim.requests("CMD_ERASE_FLASH") == []
    assert caught.value.reason == reason


def test_missing_port_raises_with_its_reason(ports):
    with pytest.raises(CorviduError) as caught:
        Link.open(com=9)
    assert (caught.value.function, caught.value.code) == ("ZQ55xx_Open", -1)
    assert caught.value.reason == Reason.NO_SUCH_PORT
    assert caught.value.failure.com_number == 9


def test_progress_callback_that_raises(sim, tmp_path):
    """The operation cannot be stopped from the callback: it runs to its end, the callback is
    not called again, and its exception comes out afterwards."""
    image = random_bytes(20_000, seed=4)
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    calls = []

    def progress(phase, done, total):
        calls.append(phase)
        link.firmware_version()  # calling in from the callback is refused

    with Link.open(com=7) as link, pytest.raises(RuntimeError, match="progress callback"):
        link.firmware_update(path, progress=progress)

    assert len(calls) == 1
    wrapped = wrapped_firmware(image)
    assert sim.flash()[:len(wrapped)] == wrapped
    assert sim.requests("CMD_GET_FIRMWARE_VERSION") == []


def test_closed_link_is_refused_before_the_library(sim):
    link = Link.open(com=7)
    link.close()
    link.close()
    with pytest.raises(ValueError, match="closed"):
        link.firmware_version()
    assert sim.requests("CMD_GET_FIRMWARE_VERSION") == []


INTERRUPTED_UPDATE = """
import sys, time
import corvidu_io
phases = []
def progress(phase, done, total):
    if not phases or phases[-1] != phase.name:
        phases.append(phase.name)
        print(phase.name, flush=True)
        time.sleep(float(sys.argv[2]))  # so that the signal comes while the operation runs
with corvidu_io.Link.open(com=7) as link:
    try:
        link.firmware_update(sys.argv[1], progress=progress)
    except KeyboardInterrupt:
        print("KeyboardInterrupt after", phases[-1], flush=True)
        sys.exit(130)
print("no interrupt", flush=True)
"""


@pytest.mark.parametrize("phase, pause, last", [
    ("ERASE", 0.3, "FAILED"),  # the signal comes while the progress callback runs
    ("PROGRAM", 0, "FAILED"),  # while the library waits for a reply (each comes late)
    ("VERIFY", 0.3, "DONE"),  # the one verify is on its way: nothing is left to stop
])
def test_ctrl_c_during_an_update_stops_it_at_a_request(start_sim, tmp_path, phase, pause, last):
    """SIGINT while the update runs: the update stops at its next request (its progress ends
    with FAILED) and the program gets KeyboardInterrupt; one whose last request is out ends as
    it would have."""
    sim = start_sim(7, faults=["cmd=any,nth=1,kind=delay,delay=1,repeat"])
    image = random_bytes(16 * 1024, seed=8)
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    env = dict(os.environ, PYTHONPATH=os.path.join(PACKAGE_ROOT, "src"))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_UPDATE, str(path), str(pause)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in child.stdout:
            seen.append(line.strip())
            if seen[-1] == phase:
                child.send_signal(signal.SIGINT)
                break
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    seen += out.split("\n")

    assert (child.returncode, seen[-2]) == (130, f"KeyboardInterrupt after {last}"), err
    assert "Exception ignored" not in err
    wrapped = wrapped_firmware(image)
    assert (sim.flash()[:len(wrapped)] == wrapped) == (last == "DONE")
    assert len(sim.requests("CMD_VERIFY_FLASH")) == (last == "DONE")
