"""What a connection and a link share: an owned library handle, closed once, by hand, at the
end of a ``with`` block or when the object goes."""

from __future__ import annotations

from typing import Any, Generic, Optional, TypeVar

H = TypeVar("H")


class OwnedHandle(Generic[H]):
    """Holds a handle until :meth:`close`; subclasses close it in :meth:`_release`."""

    _kind = "handle"  #: what the handle is, for the error on use after close

    def __init__(self, handle: H) -> None:
        self._handle: Optional[H] = handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the handle; closing a closed one does nothing."""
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

    def _h(self) -> H:
        if self._handle is None:
            raise ValueError(f"the {self._kind} is closed")
        return self._handle
