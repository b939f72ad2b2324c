"""What a disk is: the description of each level of its chain, and the runs
of its virtual disk."""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import NamedTuple, Optional

from . import _library as c

_KINDS = {c.DISK_FIXED: "fixed", c.DISK_DYNAMIC: "dynamic", c.DISK_DIFFERENCING: "differencing"}
_SOURCES = {c.EXTENT_ZERO: "zero", c.EXTENT_DATA: "data", c.EXTENT_UNDEFINED: "undefined"}


@dataclass(frozen=True)
class DiskInfo:
    """One level of an open disk's chain (level 0 is the disk itself).

    GUIDs are :class:`uuid.UUID` values read from the file's Windows layout;
    ``parent_linkage`` is the identity of the parent this level names
    (None without a parent), which equals the parent's ``data_write_guid``.
    """

    path: str
    level: int
    kind: str  # "fixed", "dynamic" or "differencing"
    size: int  # virtual size in bytes
    block_size: int
    logical_sector_size: int
    physical_sector_size: int
    file_size: int
    block_count: int
    allocated_blocks: int
    file_write_guid: uuid.UUID
    data_write_guid: uuid.UUID
    parent_linkage: Optional[uuid.UUID]
    chain_depth: int  # levels below this one: 0 for a disk without parent
    parent_path: Optional[str]  # where the parent was found, None without one
    leave_blocks_allocated: bool
    log_pending: bool  # a log a writer left, applied in memory by a read-only open

    @property
    def allocated_bytes(self) -> int:
        """Bytes of the payload blocks this level's own file holds."""
        return self.allocated_blocks * self.block_size


class SmallestSize(NamedTuple):
    """The smallest size a shrink keeps every byte of.

    ``partitioning`` is "gpt" or "mbr" when the size is the end of the last
    partition of such a table, "none" when it is the end of the last sector
    that holds anything; ``gpt_backup_misplaced`` tells that a GPT's backup
    header is not in the disk's last sector (as after a grow).
    """

    size: int
    partitioning: str
    gpt_backup_misplaced: bool


class Compacted(NamedTuple):
    """What one call of a compaction did (a dry run: what it would do).

    ``done`` is True when nothing is left to give back; the byte and block
    counts are of this call; ``file_size_before`` and ``file_size_after`` are
    the host file's sizes when the call began and when it returned.
    """

    done: bool
    bytes_examined: int
    bytes_moved: int
    blocks_freed: int
    blocks_moved: int
    file_size_before: int
    file_size_after: int


class Extent(NamedTuple):
    """A run of the virtual disk whose bytes come from one place.

    ``kind`` is "data" (the file at ``depth`` holds them), "zero" (they read
    as zeros) or "undefined" (a block state without contents; the package
    reads such bytes as zeros); ``depth`` is the level of the chain whose
    block table decides the run, 0 the disk itself.
    """

    offset: int
    length: int
    kind: str
    depth: int


def guid(raw: bytes) -> uuid.UUID:
    """A GUID of the file's byte layout (u32 and two u16 little-endian)."""
    return uuid.UUID(bytes_le=bytes(raw))


def kind_name(disk_type: int) -> str:
    """The name of a disk type."""
    return _KINDS.get(disk_type, "unknown")


def source_name(source: int) -> str:
    """The name of an extent's source."""
    return _SOURCES.get(source, "undefined")


def describe(record: c.Info, path: str, parent_path: Optional[str]) -> DiskInfo:
    """A DiskInfo from the library's record."""
    linkage = bytes(record.parent_linkage)
    return DiskInfo(
        path=path,
        level=record.level,
        kind=kind_name(record.disk_type),
        size=record.virtual_disk_size,
        block_size=record.block_size,
        logical_sector_size=record.logical_sector_size,
        physical_sector_size=record.physical_sector_size,
        file_size=record.file_size,
        block_count=record.block_count,
        allocated_blocks=record.allocated_blocks,
        file_write_guid=guid(bytes(record.file_write_guid)),
        data_write_guid=guid(bytes(record.data_write_guid)),
        parent_linkage=guid(linkage) if any(linkage) else None,
        chain_depth=record.chain_depth,
        parent_path=parent_path,
        leave_blocks_allocated=bool(record.leave_blocks_allocated),
        log_pending=bool(record.log_pending),
    )
