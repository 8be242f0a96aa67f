"""What a connection and a link share: an owned library handle with a lock of its own, closed
once, by hand, at the end of a ``with`` block or when the object goes.

Calls on one handle take turns on its lock; calls on different handles do not wait for each
other here. A close takes the same lock, so it waits for a call running on its own handle
(never for one on another handle), and a call that comes after the close is refused.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Callable, Generic, Iterator, Optional, TypeVar

from . import _library

H = TypeVar("H")


class OwnedHandle(Generic[H]):
    """Holds a handle until :meth:`close`; subclasses close it in :meth:`_release`."""

    _kind = "handle"  #: what the handle is, for the error on use after close

    def __init__(self, handle: H) -> None:
        self._handle: Optional[H] = handle
        self._lock = _library.TurnLock()

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the handle, once a call running on it has ended; closing a closed one does
        nothing."""
        if self._handle is None:
            return
        _library.refuse_reentry()
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._release(handle)

    def _release(self, handle: H) -> None:
        raise NotImplementedError

    def __enter__(self: Any) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @contextmanager
    def _using(self) -> Iterator[H]:
        """The open handle, with this object's lock held: for calls that belong together."""
        _library.refuse_reentry()
        with self._lock:
            if self._handle is None:
                raise ValueError(f"the {self._kind} is closed")
            yield self._handle

    def _call(self, name: str, *args: Any, ok: Optional[Callable[[int], bool]] = None) -> int:
        """Calls the export `name` with the handle first, under this object's lock."""
        with self._using() as handle:
            if ok is None:
                return _library.call(name, handle, *args)
            return _library.call(name, handle, *args, ok=ok)

    def _h(self) -> H:
        """The open handle, without the lock."""
        if self._handle is None:
            raise ValueError(f"the {self._kind} is closed")
        return self._handle
