"""``python -m qvvhdx info|map FILE``: the qvvhdx tool's ``info`` and ``map``,
printed the same way."""

from __future__ import annotations

import argparse
import json
import logging
import sys
import uuid
from typing import Any, Optional, Sequence

from . import __version__
from .disk import Disk
from ._texts import drop_empty_system_part, status_text
from .errors import QvVhdxError
from .info import DiskInfo, Extent, SmallestSize

_UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")


def human_size(count: int) -> str:
    """A byte count as the tool shows it: "64 MiB", "1.50 GiB", "512 B"."""
    unit = 0
    while unit < 6 and count >> (10 * (unit + 1)):
        unit += 1
    if unit == 0:
        return f"{count} B"
    if count % (1 << (10 * unit)) == 0:
        return f"{count >> (10 * unit)} {_UNITS[unit]}"
    return "%.2f %s" % (count / (1 << (10 * unit)), _UNITS[unit])


def _size_text(count: int) -> str:
    return f"{human_size(count)} ({count} bytes)"


def _guid(value: Optional[uuid.UUID]) -> str:
    """A GUID braced and in lower case, as the tool prints it."""
    return "{" + str(value or uuid.UUID(int=0)) + "}"


def _dump(value: Any) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False)


def _smallest(disk: Disk) -> Optional[SmallestSize]:
    """The smallest safe size, or None for a disk that cannot be read
    through (the tool shows it as unknown)."""
    try:
        return disk.smallest_size()
    except QvVhdxError:
        return None


def _print_info(chain: Sequence[DiskInfo], smallest: Optional[SmallestSize], output: str) -> None:
    disk = chain[0]
    partitioning = smallest.partitioning if smallest else "none"
    if output == "json":
        print(_dump({
            "filename": disk.path,
            "format": "vhdx",
            "type": disk.kind,
            "virtual-size": disk.size,
            "block-size": disk.block_size,
            "logical-sector-size": disk.logical_sector_size,
            "physical-sector-size": disk.physical_sector_size,
            "file-size": disk.file_size,
            "total-blocks": disk.block_count,
            "allocated-blocks": disk.allocated_blocks,
            "allocated-bytes": disk.allocated_bytes,
            "identity": _guid(disk.data_write_guid),
            "minimum-size": smallest.size if smallest else None,
            "partition-table": partitioning,
            "gpt-backup-misplaced": bool(smallest and smallest.gpt_backup_misplaced),
            "file-identity": _guid(disk.file_write_guid),
            "chain": [{
                "depth": depth,
                "filename": level.path,
                "type": level.kind,
                "identity": _guid(level.data_write_guid),
                "linkage": _guid(chain[depth - 1].parent_linkage),
                "virtual-size": level.size,
                "block-size": level.block_size,
                "file-size": level.file_size,
                "allocated-blocks": level.allocated_blocks,
            } for depth, level in enumerate(chain) if depth > 0],
        }))
        return
    print(f"image: {disk.path}")
    print(f"type: {disk.kind}")
    print(f"virtual size: {_size_text(disk.size)}")
    print(f"block size: {_size_text(disk.block_size)}")
    print(f"logical sector size: {disk.logical_sector_size}")
    print(f"physical sector size: {disk.physical_sector_size}")
    print(f"file size: {_size_text(disk.file_size)}")
    print(f"allocated blocks: {disk.allocated_blocks} of {disk.block_count}")
    print(f"allocated bytes: {_size_text(disk.allocated_bytes)}")
    print(f"identity: {_guid(disk.data_write_guid)}")
    print("smallest safe size: " + (_size_text(smallest.size) if smallest
                                    else "unknown (the disk cannot be read through)"))
    misplaced = " (its backup header is not at the end of the disk)" if (
        smallest and smallest.gpt_backup_misplaced) else ""
    print(f"partition table: {partitioning}{misplaced}")
    if len(chain) > 1:
        print("parent chain:")
        for depth, level in enumerate(chain):
            if depth == 0:
                continue
            print(f"  {depth}: {level.path}")
            print(f"     type: {level.kind}, identity: {_guid(level.data_write_guid)}, "
                  f"allocated blocks: {level.allocated_blocks} of {level.block_count}")


def held_runs(disk: Disk) -> list[Extent]:
    """The runs a copy of the disk must read (everything but zeros), with
    neighbours of the same depth joined, as the tool's ``map`` lists them."""
    held: list[Extent] = []
    for run in disk.extents():
        if run.kind == "zero":
            continue
        last = held[-1] if held else None
        if last and last.depth == run.depth and last.offset + last.length == run.offset:
            held[-1] = last._replace(length=last.length + run.length)
        else:
            held.append(run)
    return held


def _print_map(disk: Disk, chain: Sequence[DiskInfo], output: str) -> None:
    runs = held_runs(disk)
    if output == "json":
        print(_dump([{"start": run.offset, "length": run.length, "depth": run.depth,
                      "filename": chain[run.depth].path} for run in runs]))
        return
    print(f"{'Offset':<20}{'Length':<20}{'Depth':<7}File")
    for run in runs:
        print(f"{hex(run.offset):<20}{hex(run.length):<20}{run.depth:<7}{chain[run.depth].path}")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m qvvhdx",
        description="Shows what a VHDX disk is, or which ranges of it its chain holds.")
    parser.add_argument("--version", action="version", version=f"qvvhdx {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    info = commands.add_parser("info", help="show what a disk and its parent chain are")
    info.add_argument("--output", choices=("human", "json"), default="human")
    info.add_argument("-U", "--force-share", action="store_true",
                      help="open without the locks; what is shown may be inconsistent")
    info.add_argument("-v", "--verbose", action="store_true", help="show the library's warnings")
    info.add_argument("file", metavar="FILE")
    mapping = commands.add_parser("map", help="list the allocated ranges of a disk and its chain")
    mapping.add_argument("--output", choices=("human", "json"), default="human")
    mapping.add_argument("-v", "--verbose", action="store_true",
                         help="show the library's warnings")
    mapping.add_argument("file", metavar="FILE")
    return parser


def _error(text: str) -> None:
    sys.stdout.flush()
    print(f"qvvhdx: {text}", file=sys.stderr)


class _Warnings(logging.Handler):
    """The library's warnings on standard error, as the tool shows them."""

    def emit(self, record: logging.LogRecord) -> None:
        if record.levelno >= logging.WARNING:
            _error(f"warning: {record.getMessage()}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns the exit status (0, 1 failure, 2 usage)."""
    args = _parser().parse_args(argv)
    if args.verbose:
        logger = logging.getLogger("qvvhdx")
        logger.addHandler(_Warnings())
        logger.setLevel(logging.WARNING)
    try:
        share = getattr(args, "force_share", False)
        if share:
            _error(f"warning: '{args.file}' is opened without locks: another program may be "
                   "writing to it, so what is shown may be inconsistent")
        with Disk(args.file, "r", share=share) as disk:
            chain = disk.chain
            if args.command == "info":
                _print_info(chain, _smallest(disk), args.output)
            else:
                _print_map(disk, chain, args.output)
    except QvVhdxError as error:
        for line in error.messages:
            _error(drop_empty_system_part(line))
        _error(f"{error.action}: {status_text(error.code, error.system_error)}")
        return 1
    except OSError as error:
        _error(str(error))
        return 1
    return 0
