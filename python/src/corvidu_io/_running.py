"""The long operations running now, so that the interpreter never ends in the middle of a
request without a word: at its exit (atexit) each is cancelled, waited for until it has stopped
at a request boundary (EXIT_WAIT seconds at most, for all of them), and what the probe holds
then is said on stderr.

An operation may still run then on a thread that the interpreter did not wait for: a daemon
thread, or one whose join() a Ctrl-C cut short (the main thread's KeyboardInterrupt ends the
interpreter with the update still running).
"""

from __future__ import annotations

import atexit
import sys
import threading
import time
from contextlib import contextmanager
from typing import Callable, Iterator, List, Optional

EXIT_WAIT = 10.0  #: seconds that the exit waits for the operations to stop


class Running:
    """One operation in a library call."""

    def __init__(self, name: str, cancel: Callable[[], None]) -> None:
        self.name = name  #: the export, e.g. "CVIO_FirmwareUpdateImage"
        self.cancel = cancel
        #: how it ended: the failure's text, or None when it went through
        self.outcome: Optional[str] = None
        self.done = threading.Event()


_lock = threading.Lock()
_running: List[Running] = []


@contextmanager
def running(name: str, cancel: Callable[[], None]) -> Iterator[Running]:
    """Counts the library call made in the block as running; set ``outcome`` before leaving."""
    entry = Running(name, cancel)
    with _lock:
        _running.append(entry)
    try:
        yield entry
    finally:
        entry.done.set()
        with _lock:
            _running.remove(entry)


def _say(text: str) -> None:
    try:
        print(f"corvidu_io: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):  # stderr closed already
        pass


def stop_all(wait: float = EXIT_WAIT) -> None:
    """Cancels every running operation and waits up to `wait` seconds for them to stop,
    saying on stderr what each left."""
    with _lock:
        left = list(_running)
    for entry in left:
        _say(f"the interpreter is ending while {entry.name} runs: cancelling it at its next "
             f"request")
        entry.cancel()
    deadline = time.monotonic() + wait
    for entry in left:
        if not entry.done.wait(max(0.0, deadline - time.monotonic())):
            _say(f"{entry.name} still runs after {wait:g} s: the interpreter ends in the middle "
                 f"of its request, and what the probe holds is not known")
        elif entry.outcome is None:
            _say(f"{entry.name} had gone through before it could be cancelled")
        else:
            _say(f"{entry.name} stopped: {entry.outcome}")


atexit.register(stop_all)
