"""Finds and loads the qvvhdx shared library and declares its C interface.

The records mirror ``include/qvvhdx.h`` field for field; their sizes are
checked when the library is loaded, so a header change that this module
missed fails at import instead of corrupting memory.
"""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import Any, Optional

#: Environment variable that names the library to load, ahead of the copy
#: bundled with the package and of the system's library search.
LIBRARY_ENV = "QVVHDX_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAME = "qvvhdx.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libqvvhdx.dylib"
else:
    LIBRARY_NAME = "libqvvhdx.so"

DISK_FIXED = 2
DISK_DYNAMIC = 3
DISK_DIFFERENCING = 4

EXTENT_ZERO = 0
EXTENT_DATA = 1
EXTENT_UNDEFINED = 2

LEVEL_INFO = 0
LEVEL_WARNING = 1
LEVEL_ERROR = 2


class Status(ctypes.Structure):
    """``QvVhdxStatus``: the outcome of every call but close."""

    _fields_ = [
        ("code", ctypes.c_int32),
        ("system_error", ctypes.c_uint32),
        ("has_system_error", ctypes.c_uint32),
        ("line", ctypes.c_uint16),
        ("file", ctypes.c_char * 18),
    ]


#: The message callback: (context, level, UTF-8 text).
SinkCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p)


class LogSink(ctypes.Structure):
    """``QvVhdxLogSink``."""

    _fields_ = [("callback", SinkCallback), ("context", ctypes.c_void_p)]


class OpenParams(ctypes.Structure):
    """``QvVhdxOpenParams``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("reserved", ctypes.c_uint8 * 4),
        ("read_only", ctypes.c_uint8),
        ("dump", ctypes.c_uint8),
        ("unbuffered", ctypes.c_uint8),
        ("force_share", ctypes.c_uint8),
        ("log_sink", LogSink),
    ]


class CreateParams(ctypes.Structure):
    """``QvVhdxCreateParams``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("reserved", ctypes.c_uint32),
        ("disk_type", ctypes.c_uint32),
        ("block_size", ctypes.c_uint32),
        ("reserved2", ctypes.c_uint32),
        ("virtual_disk_size", ctypes.c_uint64),
        ("logical_sector_size", ctypes.c_uint32),
        ("physical_sector_size", ctypes.c_uint32),
        ("parent_path", ctypes.c_char_p),
        ("log_sink", LogSink),
    ]


class Sizes(ctypes.Structure):
    """``QvVhdxSizes``."""

    _fields_ = [
        ("sector_size", ctypes.c_uint64),
        ("heads", ctypes.c_uint32),
        ("sectors_per_track", ctypes.c_uint32),
        ("sector_count", ctypes.c_uint64),
    ]


class MinimumSize(ctypes.Structure):
    """``QvVhdxMinimumSize``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("minimum_size", ctypes.c_uint64),
        ("partitioning", ctypes.c_uint32),
        ("gpt_backup_misplaced", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 3),
    ]


PARTITIONS = {0: "none", 1: "mbr", 2: "gpt"}

RESIZE_ALLOW_DATA_LOSS = 1


class ResizeParams(ctypes.Structure):
    """``QvVhdxResizeParams``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("new_virtual_disk_size", ctypes.c_uint64),
        ("flags", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


COMPACT_ZEROS = 1
COMPACT_PARENT = 2
COMPACT_DRY_RUN = 4

CompactProgress = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64,
                                   ctypes.c_uint64, ctypes.c_uint64)


class CompactParams(ctypes.Structure):
    """``QvVhdxCompactParams``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("flags", ctypes.c_uint32),
        ("done", ctypes.c_uint32),
        ("budget", ctypes.c_uint64),
        ("progress", CompactProgress),
        ("progress_context", ctypes.c_void_p),
        ("next_block", ctypes.c_uint64),
        ("bytes_examined", ctypes.c_uint64),
        ("bytes_moved", ctypes.c_uint64),
        ("blocks_freed", ctypes.c_uint64),
        ("blocks_moved", ctypes.c_uint64),
        ("file_size_before", ctypes.c_uint64),
        ("file_size_after", ctypes.c_uint64),
    ]


class Info(ctypes.Structure):
    """``QvVhdxInfo``: one level of a disk's chain."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("level", ctypes.c_uint32),
        ("disk_type", ctypes.c_uint32),
        ("virtual_disk_size", ctypes.c_uint64),
        ("block_size", ctypes.c_uint32),
        ("logical_sector_size", ctypes.c_uint32),
        ("physical_sector_size", ctypes.c_uint32),
        ("chain_depth", ctypes.c_uint32),
        ("file_size", ctypes.c_uint64),
        ("block_count", ctypes.c_uint64),
        ("allocated_blocks", ctypes.c_uint64),
        ("file_write_guid", ctypes.c_uint8 * 16),
        ("data_write_guid", ctypes.c_uint8 * 16),
        ("parent_linkage", ctypes.c_uint8 * 16),
        ("log_offset", ctypes.c_uint64),
        ("log_length", ctypes.c_uint32),
        ("metadata_length", ctypes.c_uint32),
        ("metadata_offset", ctypes.c_uint64),
        ("bat_offset", ctypes.c_uint64),
        ("bat_length", ctypes.c_uint32),
        ("leave_blocks_allocated", ctypes.c_uint8),
        ("log_pending", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 2),
        ("path", ctypes.c_void_p),
        ("path_capacity", ctypes.c_uint64),
        ("path_length", ctypes.c_uint64),
    ]


class Extent(ctypes.Structure):
    """``QvVhdxExtent``."""

    _fields_ = [
        ("offset", ctypes.c_uint64),
        ("length", ctypes.c_uint64),
        ("source", ctypes.c_uint32),
        ("depth", ctypes.c_uint32),
    ]


class ExtentList(ctypes.Structure):
    """``QvVhdxExtentList``."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("extents", ctypes.POINTER(Extent)),
        ("capacity", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
        ("next_offset", ctypes.c_uint64),
    ]


# The sizes the header pins; a mismatch means this module and the library
# disagree about the binary interface.
_RECORD_SIZES = {
    Status: 32,
    LogSink: 16,
    OpenParams: 32,
    CreateParams: 64,
    Sizes: 24,
    Info: 176,
    Extent: 24,
    ExtentList: 32,
    MinimumSize: 24,
    ResizeParams: 24,
    CompactParams: 96,
}

_DiskPointer = ctypes.c_void_p

# name: (argument types); every function but QvVhdxClose returns a Status.
# Resize and compaction join this table (and _OPTIONAL) when the library
# exports them; Disk then gains a method that calls them through _call.
_PROTOTYPES: dict[str, list[Any]] = {
    "QvVhdxOpen": [ctypes.c_char_p, ctypes.POINTER(OpenParams), ctypes.POINTER(_DiskPointer)],
    "QvVhdxCreate": [ctypes.c_char_p, ctypes.POINTER(CreateParams)],
    "QvVhdxRead": [_DiskPointer, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64],
    "QvVhdxWrite": [_DiskPointer, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64],
    "QvVhdxFlush": [_DiskPointer],
    "QvVhdxClose": [_DiskPointer],
    "QvVhdxGetSize": [_DiskPointer, ctypes.POINTER(Sizes)],
    "QvVhdxGetInfo": [_DiskPointer, ctypes.POINTER(Info)],
    "QvVhdxGetExtents": [_DiskPointer, ctypes.c_uint64, ctypes.c_uint64,
                         ctypes.POINTER(ExtentList)],
    "QvVhdxTrim": [_DiskPointer, ctypes.c_uint64, ctypes.c_uint64],
    "QvVhdxGetMinimumSize": [_DiskPointer, ctypes.POINTER(MinimumSize)],
    "QvVhdxResize": [_DiskPointer, ctypes.POINTER(ResizeParams)],
    "QvVhdxCompact": [_DiskPointer, ctypes.POINTER(CompactParams)],
}

# Functions that a library of an older build may lack; callers test
# ``hasattr(lib, name)`` before use.
_OPTIONAL: frozenset[str] = frozenset()


def _candidates() -> list[str]:
    """Where the library is looked for, in order."""
    found: list[str] = []
    named = os.environ.get(LIBRARY_ENV)
    if named:
        found.append(named)
    bundled = Path(__file__).resolve().parent / LIBRARY_NAME
    if bundled.exists():
        found.append(str(bundled))
    # The system's search (LD_LIBRARY_PATH, the run-time linker's cache,
    # an installed /usr/local/lib/libqvvhdx.so).
    found.append(LIBRARY_NAME)
    return found


def _load() -> tuple[ctypes.CDLL, str]:
    errors = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        return lib, candidate
    raise ImportError(
        "cannot load the qvvhdx library (" + "; ".join(errors) + "); set "
        f"{LIBRARY_ENV} to the path of {LIBRARY_NAME}"
    )


def _declare(lib: ctypes.CDLL) -> None:
    for record, size in _RECORD_SIZES.items():
        if ctypes.sizeof(record) != size:
            raise ImportError(f"{record.__name__} is {ctypes.sizeof(record)} bytes, the "
                              f"library's is {size}")
    for name, argtypes in _PROTOTYPES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            if name in _OPTIONAL:
                continue
            raise ImportError(f"the qvvhdx library lacks {name}") from None
        function.argtypes = argtypes
        function.restype = None if name == "QvVhdxClose" else Status


lib, library_path = _load()
_declare(lib)


def status_module(status: Status) -> Optional[str]:
    """The module name a failure record carries, or None."""
    name = bytes(status.file).split(b"\0", 1)[0]
    return name.decode("ascii", "replace") or None
