"""How the command-line tool words a failure, so that ``python -m qvvhdx``
says the same: the POSIX name of the system error a status carries, the
library's own conditions by name, and no empty system part in a line."""

from __future__ import annotations

import errno
import os
from typing import Optional

# The library carries Windows error numbers on every platform; these are the
# ones it makes from an errno, and their POSIX names.
_SYSTEM_ERRNO = {
    2: errno.ENOENT, 3: errno.ENOENT, 4: errno.EMFILE, 5: errno.EACCES, 8: errno.ENOMEM,
    19: errno.EROFS, 32: errno.EBUSY, 80: errno.EEXIST, 87: errno.EINVAL, 112: errno.ENOSPC,
    206: errno.ENAMETOOLONG, 1113: errno.EILSEQ, 1117: errno.EIO,
}
# Numbers the library made from an errno without a Windows equivalent.
_ERRNO_FLAG = 0x20000000

_LIBRARY_CONDITIONS = {
    -1392: "the file is damaged",
    -50: "not supported",
    -23: "a read ended early: the file is shorter than it says",
    -8: "not enough memory",
    -87: "invalid parameter",
}


def system_error_name(system_error: int) -> str:
    """The POSIX text of a Windows error number the library reports, or ''."""
    number: Optional[int] = None
    if system_error & 0xF0000000 == _ERRNO_FLAG:
        number = system_error & 0x0FFFFFFF
    number = _SYSTEM_ERRNO.get(system_error, number)
    return os.strerror(number) if number is not None else ""


def status_text(code: int, system_error: Optional[int]) -> str:
    """``error CODE`` with what it means, as the tool prints it."""
    text = f"error {code}"
    if system_error is not None:
        name = system_error_name(system_error)
        text += f" (system error {system_error}" + (f": {name}" if name else "") + ")"
    elif code in _LIBRARY_CONDITIONS:
        text += f" ({_LIBRARY_CONDITIONS[code]})"
    return text


def drop_empty_system_part(line: str) -> str:
    """A message's " : error 0 : Success" tail, left when no system error
    stood behind it, taken away."""
    at = line.rfind(" : error 0")
    if at < 0:
        return line
    rest = line[at + 10:]
    if not rest or (rest.startswith(" : ") and rest.find(" : error ", 3) < 0):
        return line[:at]
    return line
