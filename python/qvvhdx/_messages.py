"""The log sink the package hands to the library: it keeps the error lines
of the call in progress for its exception, and passes warnings and
information on to the ``qvvhdx`` logger."""

from __future__ import annotations

import logging
from typing import Optional

from . import _library as c
from .errors import error_class

logger = logging.getLogger("qvvhdx")
# Silent until the program configures logging, as a library's logger is.
logger.addHandler(logging.NullHandler())


class Messages:
    """One sink for one disk handle (or one creation).

    The callback object lives as long as this instance; a disk handle keeps
    the sink until it is closed, so the disk owns its Messages.
    """

    def __init__(self) -> None:
        self.errors: list[str] = []
        self._callback = c.SinkCallback(self._deliver)

    def sink(self) -> c.LogSink:
        """The record to put into the parameters of an open or a creation."""
        return c.LogSink(self._callback, None)

    def _deliver(self, _context: Optional[int], level: int, text: Optional[bytes]) -> None:
        # Runs inside a library call; it must not raise.
        try:
            line = (text or b"").decode("utf-8", "replace").rstrip("\r\n ")
            if level >= c.LEVEL_ERROR:
                self.errors.append(line)
                logger.debug("%s", line)
            elif level == c.LEVEL_WARNING:
                logger.warning("%s", line)
            else:
                logger.info("%s", line)
        except Exception:  # pragma: no cover - a logging handler failed
            pass

    def begin(self) -> None:
        """Forgets the lines of earlier calls."""
        self.errors.clear()

    def check(self, status: c.Status, action: str, filename: Optional[str]) -> None:
        """Raises the exception for a failure record, with the lines the
        library delivered during the call."""
        if status.code == 0:
            return
        raise error_class(status.code)(
            action, status.code,
            system_error=status.system_error if status.has_system_error else None,
            messages=list(self.errors), filename=filename,
            module=c.status_module(status), line=status.line)
