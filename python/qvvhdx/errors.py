"""The exceptions of the package: one class for every failure the library
reports, with subclasses for the conditions callers tell apart."""

from __future__ import annotations

import errno
from typing import Any, Optional, Sequence

# Status codes of the library (negated Windows error numbers, and one of
# its own for a parent that no longer matches).
NOT_FOUND = -2
PATH_NOT_FOUND = -3
ACCESS_DENIED = -5
WRITE_PROTECT = -19
SHARING_VIOLATION = -32
INVALID_PARAMETER = -87
FILE_CORRUPT = -1392
PARENT_MISMATCH = -16777209  # 0xFF000007 as a signed 32-bit value

# The errno a Python caller expects for each code the library uses.
_ERRNO = {
    NOT_FOUND: errno.ENOENT,
    PATH_NOT_FOUND: errno.ENOENT,
    -4: errno.EMFILE,
    ACCESS_DENIED: errno.EACCES,
    -8: errno.ENOMEM,
    WRITE_PROTECT: errno.EROFS,
    -23: errno.EIO,
    -31: errno.EIO,
    SHARING_VIOLATION: errno.EBUSY,
    -50: errno.EOPNOTSUPP,
    -80: errno.EEXIST,
    INVALID_PARAMETER: errno.EINVAL,
    -112: errno.ENOSPC,
    -123: errno.EINVAL,
    FILE_CORRUPT: errno.EIO,
    PARENT_MISMATCH: errno.EIO,
}


class QvVhdxError(OSError):
    """A failure the library reported.

    ``code`` is the library's status code (0 never appears here),
    ``system_error`` the system's error number behind it (or None when the
    library found the fault itself), ``module`` and ``line`` the place that
    made the record, and ``messages`` the library's error lines for the call,
    innermost first. ``errno`` is the nearest POSIX number and ``filename``
    the disk's path.
    """

    code: int
    system_error: Optional[int]
    module: Optional[str]
    line: int
    messages: tuple[str, ...]
    action: str

    def __init__(self, action: str, code: int, *, system_error: Optional[int] = None,
                 messages: Sequence[str] = (), filename: Optional[str] = None,
                 module: Optional[str] = None, line: int = 0) -> None:
        reason = "; ".join(messages) if messages else f"error {code}"
        super().__init__(_ERRNO.get(code, errno.EIO), reason, filename)
        self.action = action
        self.code = code
        self.system_error = system_error
        self.messages = tuple(messages)
        self.module = module
        self.line = line

    def __str__(self) -> str:
        text = f"{self.action}: {self.strerror} (error {self.code}"
        if self.system_error is not None:
            text += f", system error {self.system_error}"
        return text + ")"

    def __reduce__(self) -> tuple[Any, ...]:  # keeps the keyword arguments through pickling
        return (_rebuild, (type(self), self.action, self.code, self.system_error,
                           self.messages, self.filename, self.module, self.line))


def _rebuild(cls: type[QvVhdxError], action: str, code: int, system_error: Optional[int],
             messages: Sequence[str], filename: Optional[str], module: Optional[str],
             line: int) -> QvVhdxError:
    return cls(action, code, system_error=system_error, messages=messages,
               filename=filename, module=module, line=line)


class DiskNotFoundError(QvVhdxError, FileNotFoundError):
    """The disk, or a parent of its chain, does not exist (-2, -3)."""


class DiskPermissionError(QvVhdxError, PermissionError):
    """The file may not be opened or changed as asked (-5, -19): no
    permission, or a change to a disk opened read-only."""


class DiskInUseError(DiskPermissionError):
    """Another opener holds the disk (-32): one writer or any number of
    readers, never both."""


class CorruptDiskError(QvVhdxError):
    """The file is no VHDX disk, or one of its structures is damaged (-1392)."""


class ParentMismatchError(QvVhdxError):
    """The parent found for a differencing disk is not the disk it was made
    from: the parent was written or replaced since (0xFF000007)."""


class InvalidParameterError(QvVhdxError, ValueError):
    """The library refused a parameter or a range (-87)."""


_CLASSES: dict[int, type[QvVhdxError]] = {
    NOT_FOUND: DiskNotFoundError,
    PATH_NOT_FOUND: DiskNotFoundError,
    ACCESS_DENIED: DiskPermissionError,
    WRITE_PROTECT: DiskPermissionError,
    SHARING_VIOLATION: DiskInUseError,
    FILE_CORRUPT: CorruptDiskError,
    PARENT_MISMATCH: ParentMismatchError,
    INVALID_PARAMETER: InvalidParameterError,
}


def error_class(code: int) -> type[QvVhdxError]:
    """The exception class for a status code."""
    return _CLASSES.get(code, QvVhdxError)
