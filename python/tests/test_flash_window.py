"""The flash window: the link's property and the window= of one update or store reach the
library, the link's own window comes back after the call (also a failed one), and bad values
are refused before anything is sent."""

from __future__ import annotations

import pytest

import corvidu_io.link
from corvidu_io import CommandRefusedError, CorviduError, Link
from wire import APP_FLASH, CONFIG, random_bytes, u32, wrapped_firmware

REFUSE_SECOND_PROGRAM = "cmd=CMD_WRITE_FLASH,nth=2,kind=refuse,status=4"


@pytest.fixture
def calls(monkeypatch):
    """The link's calls into the library, as (export, arguments after the handle)."""
    made = []
    real = corvidu_io.link.call

    def recording(name, handle, *args, **kw):
        made.append((name, args))
        return real(name, handle, *args, **kw)

    monkeypatch.setattr(corvidu_io.link, "call", recording)
    return made


def windows_set(calls):
    return [args[0] for name, args in calls if name == "CVIO_SetFlashWindow"]


def exports(calls):
    """The exports called on the open link."""
    return [name for name, _ in calls if name not in ("ZQ55xx_Open", "ZQ55xx_Close")]


def test_window_of_one_call_is_set_around_it_and_the_links_own_comes_back(sim, tmp_path, calls):
    firmware = random_bytes(9000, seed=31)
    app = random_bytes(5000, seed=32)
    path = tmp_path / "app.bin"
    path.write_bytes(app)
    window0 = u32(sim.flash(), CONFIG + 28)

    with Link.open(com=7) as link:
        assert link.flash_window == 1
        link.firmware_update(firmware, address=0x00100000, window=4)
        assert link.flash_window == 1
        link.flash_window = 8
        link.store_application(path, window0, window=2)
        link.firmware_update(firmware, address=0x00100000)  # the link's own, set once

    assert exports(calls) == [
        "CVIO_SetFlashWindow", "CVIO_FirmwareUpdateImage", "CVIO_SetFlashWindow",
        "CVIO_SetFlashWindow",
        "CVIO_SetFlashWindow", "CVIO_StoreApplication", "CVIO_SetFlashWindow",
        "CVIO_FirmwareUpdateImage"]
    assert windows_set(calls) == [4, 1, 8, 2, 8]
    wrapped = wrapped_firmware(firmware)
    flash = sim.flash()
    assert flash[0x00100000:0x00100000 + len(wrapped)] == wrapped
    assert flash[APP_FLASH:APP_FLASH + len(app)] == app


@pytest.mark.parametrize("form", ["path", "bytes"])
def test_window_comes_back_after_a_failed_update(start_sim, tmp_path, calls, form):
    sim = start_sim(7, faults=[REFUSE_SECOND_PROGRAM])
    image = random_bytes(5000, seed=33)
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)

    with Link.open(com=7) as link:
        link.flash_window = 3
        with pytest.raises(CommandRefusedError) as caught:
            link.firmware_update(path if form == "path" else image, window=6)
        assert link.flash_window == 3
        assert windows_set(calls) == [3, 6, 3]
        # The link goes on, with its own window.
        link.firmware_update(image)

    assert caught.value.failure.status == 4
    assert windows_set(calls) == [3, 6, 3]
    wrapped = wrapped_firmware(image)
    assert sim.flash()[:len(wrapped)] == wrapped


@pytest.mark.parametrize("bad, error", [
    (0, ValueError), (33, ValueError), (-1, ValueError), (2.0, ValueError), ("4", ValueError),
    (None, ValueError), (True, TypeError), (False, TypeError)])
def test_bad_window_is_refused_before_anything_is_sent(sim, calls, bad, error):
    with Link.open(com=7) as link:
        with pytest.raises(error):
            link.flash_window = bad
        assert link.flash_window == 1
        if bad is not None:  # None is the keyword's "no window of its own"
            with pytest.raises(error):
                link.firmware_update(random_bytes(5000, seed=34), window=bad)
            with pytest.raises(error):
                link.store_application(random_bytes(5000, seed=35), 0x20000000, window=bad)
    assert exports(calls) == []
    assert sim.requests("CMD_ERASE_FLASH") == [] and sim.requests("CMD_READ_FLASH") == []


def test_window_that_the_library_refuses_raises_and_is_not_kept(ports):
    link = Link(corvidu_io.link.ZQ_Link(), 0)  # no link behind it: the library says -1
    try:
        with pytest.raises(CorviduError) as caught:
            link.flash_window = 4
        assert (caught.value.function, caught.value.code) == ("CVIO_SetFlashWindow", -1)
        assert link.flash_window == 1
    finally:
        link._handle = None  # nothing to close


@pytest.mark.parametrize("window", [1, 4])
def test_window_reaches_the_probe(start_sim, window):
    """At 1 the probe never has two requests in flight; above, more, and never more than the
    window."""
    sim = start_sim(7, reply_delay_us=1000, stats=True)
    image = random_bytes(30_000, seed=36)
    with Link.open(com=7) as link:
        link.firmware_update(image, window=window)
    most = sim.stats()["most_in_flight"]
    assert most == 1 if window == 1 else 1 < most <= window
    wrapped = wrapped_firmware(image)
    assert sim.flash()[:len(wrapped)] == wrapped
