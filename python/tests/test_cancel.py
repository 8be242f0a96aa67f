"""Stopping a firmware update half-way: link.cancel() from another thread, a real SIGINT to a
program that updates on its main thread, and one that updates on a worker thread while the main
thread sits in join(). Each time the simulator saw no request after the last program that the
failure's text counts, and its flash holds what the text says."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from corvidu_io import CancelledError, Link, Phase, Reason
from wire import random_bytes

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
IMAGE_SIZE = 20000
WRAPPED = (IMAGE_SIZE + 279) // 256 * 256
SLOW = dict(reply_delay_us=1000, flash_timing="program=40")  # 80 programs: over 3 s
STATE = re.compile(r"cancelled on COM7: 0x00000000 to 0x(?P<erased>[0-9A-F]{8}) erased, "
                   r"0x00000000 to 0x(?P<written>[0-9A-F]{8}) written \((?P<count>\d+) of "
                   r"(?P<total>\d+) bytes\): the image is not whole")


def check_stopped_where_the_text_says(sim, text: str, image: bytes) -> None:
    """The text names a cut in the program phase; the simulator (stopped here) saw no flash
    request after the last program it counts, and its flash holds the image up to there, erased
    after."""
    m = STATE.search(text)
    assert m, text
    erased_to, written_to = int(m["erased"], 16), int(m["written"], 16)
    assert erased_to == 0x4FFF and int(m["total"]) == WRAPPED
    assert int(m["count"]) == written_to + 1 and 256 < written_to + 1 < WRAPPED
    sim.stop()
    programs = sim.requests("CMD_WRITE_FLASH")
    assert " CMD_WRITE_FLASH address=0x%08x " % (written_to + 1 - 256) in programs[-1]
    requests = [line for line in sim.trace() if line.startswith("host>")]
    # After it only the version read that shows the link went on.
    after = requests[requests.index(programs[-1]) + 1:]
    assert all(" CMD_GET_FIRMWARE_VERSION " in line for line in after), after
    flash = sim.flash()
    assert flash[:4] == b"VEKO"
    assert flash[16:written_to + 1] == image[:written_to + 1 - 16]
    assert flash[written_to + 1:erased_to + 1] == b"\xff" * (erased_to - written_to)


def test_a_cancel_from_another_thread_raises_cancelled_error(start_sim):
    sim = start_sim(7, **SLOW)
    image = random_bytes(IMAGE_SIZE, seed=3)
    with Link.open(com=7) as link:
        programming = threading.Event()

        def progress(phase, done, _total):
            if phase == Phase.PROGRAM and done >= 1024:
                programming.set()

        def cancel_when_programming():
            programming.wait(20)
            link.cancel()

        canceller = threading.Thread(target=cancel_when_programming)
        canceller.start()
        with pytest.raises(CancelledError) as caught:
            link.firmware_update(image, progress=progress)
        canceller.join()
        assert caught.value.reason == Reason.CANCELLED
        assert caught.value.function == "CVIO_FirmwareUpdateImage"
        # In step: the link answers, and a cancel with nothing running does nothing.
        link.cancel()
        assert link.firmware_version()
    check_stopped_where_the_text_says(sim, caught.value.failure.text, image)


# The program of the two tests below: an update of IMAGE_SIZE random bytes on COM7, which says
# "programming" on stdout once the programs have begun; on a worker thread with "thread".
PROGRAM = r"""
import os, sys, threading, time
import corvidu_io

image = bytes.fromhex(sys.argv[1])
on_worker = sys.argv[2] == "thread"
started = threading.Event()

def progress(phase, done, total):
    if phase == corvidu_io.Phase.PROGRAM and done >= 1024 and not started.is_set():
        started.set()
        if not on_worker:
            print("programming", flush=True)

link = corvidu_io.Link.open(com=7)
if on_worker:
    worker = threading.Thread(target=link.firmware_update, args=(image,),
                              kwargs={"progress": progress})
    worker.start()
    started.wait(30)
    print("programming", flush=True)
    worker.join()
else:
    try:
        link.firmware_update(image, progress=progress)
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt:", *getattr(e, "__notes__", e.args), flush=True)
        print("then:", link.firmware_version(), flush=True)
        sys.exit(3)
print("went through", flush=True)
"""


def run_and_interrupt(ports: str, image: bytes, where: str):
    """Runs PROGRAM, sends SIGINT once it programs; its output, exit status, and the seconds
    from the signal to its end."""
    env = dict(os.environ, CORVIDU_IO_PORTS=ports,
               PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    child = subprocess.Popen(
        [sys.executable, "-c", PROGRAM, image.hex(), where], env=env, text=True,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        # pytest's own handler is no business of the child's
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline() == "programming\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        return out, err, child.returncode, time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


def test_ctrl_c_on_the_main_thread_cancels_and_raises_keyboard_interrupt(start_sim, ports):
    sim = start_sim(7, **SLOW)
    image = random_bytes(IMAGE_SIZE, seed=4)
    out, err, status, took = run_and_interrupt(ports, image, "main")
    assert status == 3, out + err
    # Within a chunk or two of 40 ms, not the 2 s or more the update had left.
    assert took < 1.0, (took, out)
    assert "KeyboardInterrupt: CVIO_FirmwareUpdateImage was stopped by Ctrl-C: " in out, out
    assert "then: " in out  # the link went on
    assert "went through" not in out
    check_stopped_where_the_text_says(sim, out, image)


def test_an_interpreter_that_ends_while_a_worker_updates_cancels_and_says_so(start_sim,
                                                                             ports):
    sim = start_sim(7, **SLOW)
    image = random_bytes(IMAGE_SIZE, seed=5)
    out, err, status, took = run_and_interrupt(ports, image, "thread")
    # The main thread's KeyboardInterrupt ends the interpreter (as SIGINT would: -2, or 130
    # from a shell) while the worker still updates; at exit the update is cancelled and waited
    # for.
    assert status in (-signal.SIGINT, 130), (status, err)
    assert took < 2.0, (took, err)
    assert "went through" not in out
    assert ("corvidu_io: the interpreter is ending while CVIO_FirmwareUpdateImage runs: "
            "cancelling it at its next request") in err, err
    m = re.search(r"corvidu_io: CVIO_FirmwareUpdateImage stopped: (.*)", err)
    assert m, err
    check_stopped_where_the_text_says(sim, m[1], image)
