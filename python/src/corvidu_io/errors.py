"""Failures: the package's exceptions, one class per reason under :class:`CorviduError`, and
why the library said a call failed."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Optional


class Reason(enum.IntEnum):
    """What the library found wrong, as ``CVIO_GetLastFailure`` reports it."""

    NONE = 0  #: no failure recorded by the call
    NO_SUCH_PORT = 1  #: the COM port does not exist
    ACCESS_DENIED = 2  #: the system refused access to the port
    PORT_IN_USE = 3  #: another program holds the port
    NO_REPLY = 4  #: the probe did not answer (``waited_ms`` says how long)
    REPLY_REFUSED = 5  #: a reply failed a check (``check`` says which)
    COMMAND_REFUSED = 6  #: the probe answered a command with a nonzero status
    FILE_NOT_FOUND = 7  #: a named file does not exist or does not open
    NOT_REGULAR_FILE = 8  #: a named file is a FIFO, device or directory
    NO_MEMORY = 9  #: an allocation failed
    OTHER = 10  #: a failure of another kind (the text says what)
    OUT_OF_STEP = 11  #: the link lost step with the probe and did not regain it
    CANCELLED = 12  #: a cancel stopped the operation at a request boundary (the text says
    #: what the probe holds)


class Check(enum.IntEnum):
    """The check of a reply that failed, for :attr:`Reason.REPLY_REFUSED`."""

    NONE = 0
    SYNC = 1  #: start byte or sync bytes wrong
    SEQUENCE = 2  #: sequence number repeated
    LENGTH = 3  #: announced length out of range
    LINK_STATUS = 4  #: nonzero link status
    CUT_SHORT = 5  #: fewer bytes came than the header announced
    TOO_SHORT = 6  #: the payload is too short for the command's reply


def _enum_or_int(kind: type, value: int):
    try:
        return kind(value)
    except ValueError:  # a newer library may know more reasons than this package
        return value


@dataclass(frozen=True)
class Failure:
    """Why the last call on this thread failed, as the library recorded it."""

    reason: Reason
    com_number: int = 0  #: the port concerned, 0 when none
    command: int = 0  #: the probe command concerned (COMMAND_REFUSED, NO_REPLY), 0 when none
    status: int = 0  #: COMMAND_REFUSED: the probe's status
    check: Check = Check.NONE  #: REPLY_REFUSED: which check of the reply failed
    waited_ms: int = 0  #: NO_REPLY: how long the library waited for the reply
    text: str = ""  #: one sentence that says all of the above

    @classmethod
    def from_fields(cls, reason: int, com_number: int, command: int, status: int, check: int,
                    waited_ms: int, text: str) -> "Failure":
        return cls(_enum_or_int(Reason, reason), com_number, command, status,
                   _enum_or_int(Check, check), waited_ms, text)


NO_FAILURE = Failure(Reason.NONE)


class CorviduError(OSError):
    """A library call failed: the base of the package's failures, an :class:`OSError` as a
    serial port's failures are. The subclass says why (:func:`error_class` picks it from the
    failure's reason); a reason that has no class of its own raises this class itself.

    Attributes:
        function: the export that failed, e.g. ``"ZQ55xx_FirmwareUpdate"``.
        code: its result code (``-1``, or for the driver interface also ``-2``, ``-7``, ``-8``).
        trail: the error trail (``DTC_Get_Error``) right after the call, for ``DTC_*`` calls;
            None for the other calls, which do not write it.
        failure: the reason recorded by the library (``CVIO_GetLastFailure``).
    """

    def __init__(self, function: str, code: int, trail: Optional[str] = None,
                 failure: Failure = NO_FAILURE) -> None:
        self.function = function
        self.code = code
        self.trail = trail
        self.failure = failure
        super().__init__(self._message())

    @property
    def reason(self) -> Reason:
        """Shorthand for ``failure.reason``."""
        return self.failure.reason

    def _message(self) -> str:
        text = f"{self.function} returned {self.code}"
        if self.failure.text:
            text += f": {self.failure.text}"
        elif self.failure.reason != Reason.NONE:
            reason = self.failure.reason
            text += f": {reason.name if isinstance(reason, Reason) else reason}"
        if self.trail:
            text += f" [trail: {self.trail}]"
        return text

    def __reduce__(self):
        return (type(self), (self.function, self.code, self.trail, self.failure))


class PortInUseError(CorviduError):
    """Another program (or another link of this one) holds the port."""


class NoSuchPortError(CorviduError):
    """The port does not exist, or no attached probe has that position or COM number."""


class AccessDeniedError(CorviduError, PermissionError):
    """The system refused access to the port."""


class NoReplyError(CorviduError, TimeoutError):
    """The probe did not answer in time (``failure.waited_ms`` says how long was waited)."""


class OutOfStepError(NoReplyError):
    """The link lost step with the probe (a late or refused reply) and did not regain it in
    time; the next call tries again."""


class ReplyRefusedError(CorviduError):
    """A reply failed a check (``failure.check`` says which)."""


class CommandRefusedError(CorviduError):
    """The probe answered a command with a nonzero status (``failure.status``)."""


class CancelledError(CorviduError):
    """The operation was cancelled (:meth:`~corvidu_io.Link.cancel` from another thread) and
    stopped at a request boundary; ``failure.text`` says what the probe holds now."""


class FileError(CorviduError):
    """A named file does not exist, does not open, or is not a regular file."""


_CLASS_OF_REASON = {
    Reason.PORT_IN_USE: PortInUseError,
    Reason.NO_SUCH_PORT: NoSuchPortError,
    Reason.ACCESS_DENIED: AccessDeniedError,
    Reason.NO_REPLY: NoReplyError,
    Reason.OUT_OF_STEP: OutOfStepError,
    Reason.REPLY_REFUSED: ReplyRefusedError,
    Reason.COMMAND_REFUSED: CommandRefusedError,
    Reason.FILE_NOT_FOUND: FileError,
    Reason.NOT_REGULAR_FILE: FileError,
    Reason.CANCELLED: CancelledError,
}


def error_class(failure: Failure) -> type:
    """The exception class for a failure of this reason."""
    return _CLASS_OF_REASON.get(failure.reason, CorviduError)


def error_for(function: str, code: int, trail: Optional[str], failure: Failure) -> CorviduError:
    """The exception for a failed call: of the class that its reason names."""
    return error_class(failure)(function, code, trail, failure)


class LibraryError(OSError):
    """The corvidu_io library could not be found or loaded, or is of another major version."""
