"""Several probes from several threads: each link and connection has a lock of its own, so
threads on different probes do not wait for each other in the package, a waiting
receive_ready() holds up no other probe, and a close waits only for its own handle."""

from __future__ import annotations

import threading
import time

import pytest

from corvidu_io import Connection, Link
from wire import random_bytes, wrapped_firmware

PROBES = (3, 4, 5, 6)
ADDRESS = 0x00100000
USB_LATENCY = "cmd=any,nth=1,kind=delay,delay=1,repeat"  # every reply 1 ms late, as over USB


def run_in_thread(target, *args):
    """Starts `target` on a thread; the returned dict gets its "result" or its "error"."""
    outcome = {}

    def body():
        try:
            outcome["result"] = target(*args)
        except BaseException as e:  # noqa: B902 - the test looks at it
            outcome["error"] = e

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    outcome["thread"] = thread
    return outcome


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_updates_on_four_probes_from_four_threads(start_sim, tmp_path):
    sims = [start_sim(com, faults=[USB_LATENCY]) for com in PROBES]
    images = {com: random_bytes(8 * 1024 + com, seed=com) for com in PROBES}
    for com, image in images.items():
        (tmp_path / f"fw{com}.bin").write_bytes(image)
    links = {com: Link.open(com=com) for com in PROBES}

    def update(com):
        start = time.monotonic()
        links[com].firmware_update(tmp_path / f"fw{com}.bin", address=ADDRESS)
        return time.monotonic() - start

    try:
        one = update(PROBES[0])  # the same work alone, for the speed-up
        start = time.monotonic()
        runs = [run_in_thread(update, com) for com in PROBES]
        for run in runs:
            run["thread"].join(120)
        together = time.monotonic() - start
    finally:
        for link in links.values():
            link.close()

    assert [run.get("error") for run in runs] == [None] * len(PROBES)
    for sim in sims:
        wrapped = wrapped_firmware(images[sim.com])
        assert sim.flash()[ADDRESS:ADDRESS + len(wrapped)] == wrapped, sim.com
        assert len(sim.requests("CMD_VERIFY_FLASH")) == (2 if sim.com == PROBES[0] else 1)
    speedup = len(PROBES) * one / together
    print(f"\n{len(PROBES)} updates on {len(PROBES)} threads: {together:.2f} s, one alone "
          f"{one:.2f} s: speed-up {speedup:.2f} (of {len(PROBES)})")
    # Threads that waited for each other would come to about 1. Each update waits on its probe
    # far more than it computes, so even two busy cores gave 3.2 to 4: 2 leaves room for a
    # loaded machine and still fails a package that serialises its threads.
    assert speedup > 2.0


def test_a_waiting_receive_ready_holds_up_no_other_probe(start_sim):
    waiting_sim = start_sim(3)
    other = start_sim(4)
    waiter = Connection.open(com=3, name="waiter")
    beside = Connection.open(com=4, name="beside")
    try:
        wait = run_in_thread(waiter.receive_ready)  # waits up to the USB time-out
        assert wait_until(lambda: len(waiting_sim.requests("CMD_READ_MSG")) >= 2)

        def use_and_close_the_other():
            version = beside.firmware_version()
            beside.close()
            with Link.open(com=4) as link:  # the same probe, now on a link
                link.feature_array()
            return version

        work = run_in_thread(use_and_close_the_other)
        work["thread"].join(10)
        assert not work["thread"].is_alive(), "the other probe waited for the receive_ready"
        assert work.get("error") is None and work["result"] != ""
        assert wait["thread"].is_alive()
        assert len(other.requests("CMD_GET_FIRMWARE_VERSION")) == 1
        assert len(other.requests("CMD_GET_FEATURE_ARRAY")) == 1

        # A second connection to the waiting probe is not held up either: its message ends
        # the wait.
        with Connection.open(com=3, name="sender") as sender:
            sender.send(b"wake up")
        wait["thread"].join(10)
        assert wait.get("result") is True
        assert waiter.receive(wait=False).data == b"wake up"
    finally:
        waiter.close()
        beside.close()


def test_close_while_another_thread_works_on_the_link(sim):
    """The close waits for the call running on the link; the next call is refused without
    reaching the library."""
    link = Link.open(com=7)
    versions = []

    def keep_asking():
        while True:
            versions.append(link.firmware_version())

    asking = run_in_thread(keep_asking)
    assert wait_until(lambda: len(versions) >= 5)
    link.close()
    asking["thread"].join(10)

    assert isinstance(asking.get("error"), ValueError) and "closed" in str(asking["error"])
    # Every request was answered: none was cut off by the close.
    requests = sim.requests("CMD_GET_FIRMWARE_VERSION")
    assert len(requests) == len(versions) == len(sim.replies("CMD_GET_FIRMWARE_VERSION"))


@pytest.mark.parametrize("method", ["firmware_version", "close"])
def test_progress_callback_may_not_call_its_own_link(sim, tmp_path, method):
    """Its link is busy with the operation: the call is refused at once instead of waiting
    for ever."""
    path = tmp_path / "fw.bin"
    path.write_bytes(random_bytes(2000, seed=9))
    link = Link.open(com=7)
    try:
        with pytest.raises(RuntimeError, match="progress callback"):
            link.firmware_update(path, progress=lambda *a: getattr(link, method)())
        assert not link.closed
    finally:
        link.close()
    assert link.closed
