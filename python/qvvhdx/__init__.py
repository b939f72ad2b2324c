"""qvvhdx: VHDX virtual hard disks as Python file objects.

>>> import qvvhdx
>>> qvvhdx.create("disk.vhdx", 1 << 30)
>>> with qvvhdx.open("disk.vhdx", "r+") as disk:
...     disk.seek(1 << 20)
...     disk.write(b"Hello, VHDX")

Fixed, dynamic and differencing disks of any chain depth, through the
qvvhdx library (bundled with the package, or named by ``QVVHDX_LIBRARY``).
"""

from __future__ import annotations

from ._library import library_path
from .create import create
from .disk import Disk, PathArg
from .errors import (CorruptDiskError, DiskInUseError, DiskNotFoundError, DiskPermissionError,
                     InvalidParameterError, ParentMismatchError, QvVhdxError)
from .info import DiskInfo, Extent, SmallestSize

__version__ = "0.1.0"

__all__ = [
    "CorruptDiskError", "Disk", "DiskInUseError", "DiskInfo", "DiskNotFoundError",
    "DiskPermissionError", "Extent", "InvalidParameterError", "ParentMismatchError", "SmallestSize",
    "QvVhdxError", "create", "library_path", "open",
]


def open(path: PathArg, mode: str = "r", *, unbuffered: bool = False,
         share: bool = False) -> Disk:
    """Opens a VHDX disk as a raw binary file object.

    ``mode`` is "r" (read-only, shared with other readers) or "r+" (read and
    write, held exclusively). ``unbuffered`` bypasses the system's cache;
    ``share`` (mode "r" only) takes no locks, so that a disk another program
    holds open for writing can be read, though what is read may then be
    inconsistent. A differencing disk opens its whole parent chain
    read-only.
    """
    return Disk(path, mode, unbuffered=unbuffered, share=share)
