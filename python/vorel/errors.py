"""One exception class per library status, raised for every failing call."""
from ._native import lib


class VorelError(Exception):
    """A failing library call: `status` is its vorel_status_t, `message` the library's text."""

    status = None

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class InvalidArgumentError(VorelError, ValueError):
    status = 1


class OutOfMemoryError(VorelError, MemoryError):
    status = 2


class OnnxRuntimeError(VorelError):
    status = 3


class TokenizerError(VorelError):
    status = 4


class DownloadError(VorelError):
    status = 5


class VorelIOError(VorelError, OSError):
    status = 6


class ModelNotFoundError(VorelError, LookupError):
    status = 7


class UnsupportedError(VorelError):
    status = 8


class InvalidBatchSizeError(VorelError, ValueError):
    status = 9


class LlamaError(VorelError):
    status = 10


class CacheMissError(VorelError):
    status = 11


_BY_STATUS = {cls.status: cls for cls in VorelError.__subclasses__()}


def error_for(status, message):
    """The exception for a status and a message (VorelError itself for an unknown status)."""
    error = _BY_STATUS.get(status, VorelError)(status, message)
    error.status = status
    return error


def check(status, error_before):
    """Raises the exception of a failing status.

    error_before is vorel_last_error() read before the call: an unchanged
    buffer after an argument refusal is an earlier call's message (argument
    checks leave none), so only the status text is reported then.
    """
    if status == 0:
        return
    text = lib.vorel_status_message(status).decode("utf-8", "replace")
    detail = lib.vorel_last_error()
    if detail and (detail != error_before or status != InvalidArgumentError.status):
        text = f"{text}: {detail.decode('utf-8', 'replace')}"
    raise error_for(status, text)


def call(function, *args):
    """Calls a status-returning library function and raises on failure."""
    before = lib.vorel_last_error()
    check(function(*args), before)
