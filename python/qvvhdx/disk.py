"""An open virtual disk as a raw binary file object."""

from __future__ import annotations

import atexit
import ctypes
import errno
import io
import operator
import os
import threading
import weakref
from typing import Any, Callable, Iterator, Optional, Union

from . import _library as c
from ._messages import Messages
from .errors import FILE_CORRUPT, CorruptDiskError
from .info import Compacted, DiskInfo, Extent, SmallestSize, describe, source_name

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Runs asked for in one QvVhdxGetExtents call.
_EXTENT_BATCH = 1024
# Up to this many bytes, a write that starts or ends inside a sector reads
# and writes its covering sectors in one go; longer ones do their partial
# first and last sectors alone.
_SMALL_WRITE = 1 << 20
# Pieces in which a transfer goes through the disk's own buffer, when the
# caller's buffer cannot be handed to the library as it is.
_BOUNCE_PIECE = 4 << 20
# An unbuffered disk's file takes only transfers at memory addresses that
# are multiples of the storage's alignment, which the library probes at the
# open and does not tell; this is the largest it may be.
_UNBUFFERED_ALIGNMENT = 64 << 10
# The most one library call moves: a longer transfer is made of such calls.
_CALL_PIECE = 1 << 30

_MODES = {"r": True, "rb": True, "r+": False, "rb+": False, "r+b": False}

# Disks still open when the interpreter exits are closed (and so flushed)
# before the modules they need are torn down.
_open_disks: "weakref.WeakSet[Disk]" = weakref.WeakSet()


@atexit.register
def _close_at_exit() -> None:
    for disk in list(_open_disks):
        try:
            disk.close()
        except Exception:  # nothing is left to report to at exit
            pass


def encode_path(path: PathArg) -> tuple[bytes, str]:
    """The UTF-8 bytes the library takes for a path, and the path as text."""
    raw = os.fspath(path)
    if isinstance(raw, bytes):
        return raw, os.fsdecode(raw)
    if os.name == "nt":
        return raw.encode("utf-8"), raw
    return os.fsencode(raw), raw


def _index(value: Any, what: str) -> int:
    """An integer argument, refused when negative."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if number < 0:
        raise ValueError(f"{what} must not be negative: {number}")
    return number


class Disk(io.RawIOBase):
    """A VHDX disk opened through the library, read as one flat run of bytes.

    It is a raw binary file object: reads and writes at any byte offset
    (the sectors around a piece are read and written back as needed), a
    position that may be set past the end (reads there give nothing, writes
    are refused), ``flush`` that makes every write durable, and ``close``
    (or the garbage collector, or the interpreter's exit) that releases the
    disk. Threads may share one object: every call holds the disk's lock, so
    calls run one at a time; ``pread`` and ``pwrite`` take their offset and
    leave the shared position alone.

    Bytes of blocks whose state has no contents read as zeros, as the
    ``qvvhdx`` tool shows them.
    """

    def __init__(self, path: PathArg, mode: str = "r", *, unbuffered: bool = False,
                 share: bool = False) -> None:
        # Set first: a failed open still meets close() and the finalizer.
        self._handle: Optional[ctypes.c_void_p] = None
        self._lock = threading.RLock()
        if not isinstance(mode, str) or mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'r' or 'r+')")
        read_only = _MODES[mode]
        if share and not read_only:
            raise ValueError("share=True opens without locks and is for mode 'r' only")
        encoded, self.name = encode_path(path)
        self.mode = "rb" if read_only else "rb+"
        self._read_only = read_only
        self._pid = os.getpid()
        self._getpid = os.getpid  # for a close during the interpreter's exit
        self._lib = c.lib  # kept for the finalizer at interpreter exit
        self._messages = Messages()

        params = c.OpenParams()
        params.size = ctypes.sizeof(params)
        params.read_only = 1 if read_only else 0
        params.unbuffered = 1 if unbuffered else 0
        params.force_share = 1 if share else 0
        params.log_sink = self._messages.sink()
        handle = ctypes.c_void_p()
        self._messages.begin()
        status = self._lib.QvVhdxOpen(encoded, ctypes.byref(params), ctypes.byref(handle))
        if status.code != 0 and handle.value:
            self._lib.QvVhdxClose(handle)
        self._messages.check(status, f"cannot open '{self.name}'", self.name)
        self._handle = handle
        self._pos = 0
        try:
            sizes = c.Sizes()
            self._check(self._lib.QvVhdxGetSize(self._handle, ctypes.byref(sizes)),
                        "cannot get the size")
            if sizes.sector_size == 0:
                raise CorruptDiskError(f"cannot open '{self.name}'", FILE_CORRUPT,
                                       messages=["the disk reports sectors of 0 bytes"],
                                       filename=self.name)
        except BaseException:
            self.close()
            raise
        self._sector = int(sizes.sector_size)
        self._size = int(sizes.sector_size * sizes.sector_count)
        _open_disks.add(self)
        self._align = _UNBUFFERED_ALIGNMENT if unbuffered else 1
        self._scratch = bytearray()
        self._scratch_skip = 0

    # ---- state -----------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once the disk is released."""
        return self._handle is None

    @property
    def size(self) -> int:
        """The virtual disk's size in bytes."""
        self._require_open()
        return self._size

    @property
    def sector_size(self) -> int:
        """Bytes per logical sector: the unit of the library's transfers."""
        self._require_open()
        return self._sector

    def readable(self) -> bool:
        self._require_open()
        return True

    def writable(self) -> bool:
        self._require_open()
        return not self._read_only

    def seekable(self) -> bool:
        self._require_open()
        return True

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"size={self._size}"
        return f"<qvvhdx.Disk name={self.name!r} mode={self.mode!r} {state}>"

    # ---- position --------------------------------------------------------

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves the position; past the end is allowed, before 0 is not."""
        offset = operator.index(offset)
        with self._lock:
            self._require_open()
            if whence == io.SEEK_SET:
                target = offset
            elif whence == io.SEEK_CUR:
                target = self._pos + offset
            elif whence == io.SEEK_END:
                target = self._size + offset
            else:
                raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
            if target < 0:
                raise OSError(errno.EINVAL, f"negative seek position {target}", self.name)
            self._pos = target
            return target

    def tell(self) -> int:
        with self._lock:
            self._require_open()
            return self._pos

    # ---- reading ---------------------------------------------------------

    def readinto(self, buffer: Any) -> int:
        """Reads up to ``len(buffer)`` bytes at the position; 0 at the end."""
        view = memoryview(buffer).cast("B")
        with self._lock:
            self._require_open()
            if view.readonly:
                raise TypeError("readinto() needs a writable buffer")
            length = min(len(view), max(self._size - self._pos, 0))
            if length == 0:
                return 0
            self._read_at(view[:length], self._pos)
            self._pos += length
            return length

    def pread(self, length: int, offset: int) -> bytes:
        """Reads up to ``length`` bytes at ``offset`` without moving the
        position (fewer at the end of the disk, nothing past it)."""
        length = _index(length, "length")
        offset = _index(offset, "offset")
        with self._lock:
            self._require_open()
            buffer = bytearray(min(length, max(self._size - offset, 0)))
            if buffer:
                self._read_at(memoryview(buffer), offset)
            return bytes(buffer)

    def readall(self) -> bytes:
        """Reads from the position to the end of the disk in one go."""
        with self._lock:
            self._require_open()
            buffer = bytearray(max(self._size - self._pos, 0))
            if buffer:
                self._read_at(memoryview(buffer), self._pos)
                self._pos += len(buffer)
            return bytes(buffer)

    def _read_at(self, view: memoryview, offset: int) -> None:
        """Fills the view with the disk's bytes at offset (inside the disk)."""
        sector = self._sector
        end = offset + len(view)
        head = offset % sector
        done = 0
        if head:
            # The piece of the first sector.
            piece = min(sector - head, len(view))
            scratch = self._scratch_view(sector)
            self._read_sectors(scratch, offset - head)
            view[:piece] = scratch[head:head + piece]
            done = piece
        whole = (end - (offset + done)) // sector * sector
        if whole:
            self._read_sectors(view[done:done + whole], offset + done)
            done += whole
        if done < len(view):
            # The piece of the last sector.
            scratch = self._scratch_view(sector)
            self._read_sectors(scratch, offset + done)
            view[done:] = scratch[:len(view) - done]

    def _read_sectors(self, view: memoryview, offset: int) -> None:
        """Reads whole sectors into the view: straight into it where the
        disk takes its address, else through the aligned scratch buffer."""
        if self._takes(view):
            self._call_sectors(self._lib.QvVhdxRead, "read", view, offset)
            return
        for at, scratch in self._bounce_pieces(len(view)):
            self._read_sectors(scratch, offset + at)
            view[at:at + len(scratch)] = scratch

    def _takes(self, view: memoryview) -> bool:
        """Whether the library may be handed the view's memory as it is."""
        if view.readonly:
            return False
        if self._align == 1:
            return True
        memory = (ctypes.c_char * len(view)).from_buffer(view)
        try:
            return ctypes.addressof(memory) % self._align == 0
        finally:
            del memory

    def _bounce_pieces(self, length: int) -> Iterator[tuple[int, memoryview]]:
        """The offsets of a transfer's pieces, each with the scratch buffer
        to move it through."""
        for at in range(0, length, _BOUNCE_PIECE):
            yield at, self._scratch_view(min(_BOUNCE_PIECE, length - at))

    def _call_sectors(self, function: Any, verb: str, view: memoryview, offset: int) -> None:
        """QvVhdxRead or QvVhdxWrite over the view's memory, in calls of at
        most _CALL_PIECE bytes."""
        memory = (ctypes.c_char * len(view)).from_buffer(view)
        try:
            base = ctypes.addressof(memory)
            if function is self._lib.QvVhdxRead:
                # Blocks without contents leave the buffer as it was: zeros then.
                ctypes.memset(base, 0, len(view))
            for at in range(0, len(view), _CALL_PIECE):
                length = min(_CALL_PIECE, len(view) - at)
                self._messages.begin()
                self._check(function(self._handle, base + at, offset + at, length),
                            f"cannot {verb} {length} bytes at offset {offset + at}")
        finally:
            del memory

    def _scratch_view(self, length: int) -> memoryview:
        """``length`` bytes of the disk's own buffer, at an address every
        transfer accepts; reused by the next call."""
        if len(self._scratch) < length + self._align:
            self._scratch = bytearray(length + self._align)
            # A new buffer, a new place of its aligned part.
            address = ctypes.addressof((ctypes.c_char * 1).from_buffer(self._scratch))
            self._scratch_skip = -address % self._align
        return memoryview(self._scratch)[self._scratch_skip:self._scratch_skip + length]

    # ---- writing ---------------------------------------------------------

    def write(self, data: Any) -> int:
        """Writes all of ``data`` at the position and returns its length.

        A write that would reach past the end of the disk writes nothing and
        raises OSError (ENOSPC); a disk opened with mode 'r' refuses with
        io.UnsupportedOperation.
        """
        with self._lock:
            self._require_open()
            length = self._write_checked(data, self._pos)
            self._pos += length
            return length

    def pwrite(self, data: Any, offset: int) -> int:
        """Writes all of ``data`` at ``offset`` without moving the position;
        refused as ``write`` refuses."""
        offset = _index(offset, "offset")
        with self._lock:
            self._require_open()
            return self._write_checked(data, offset)

    def _write_checked(self, data: Any, offset: int) -> int:
        view = memoryview(data).cast("B")
        if self._read_only:
            raise io.UnsupportedOperation("File not open for writing")
        length = len(view)
        if length == 0:
            return 0
        if offset + length > self._size:
            raise OSError(errno.ENOSPC,
                          f"the write of {length} bytes at offset {offset} reaches past "
                          f"the end of the disk ({self._size} bytes); nothing was written",
                          self.name)
        self._write_at(view, offset)
        return length

    def _write_at(self, view: memoryview, offset: int) -> None:
        sector = self._sector
        end = offset + len(view)
        first = offset - offset % sector
        last = -(-end // sector) * sector
        if first == offset and last == end:
            self._write_sectors(view, offset)
            return
        if last - first <= _SMALL_WRITE:
            # Read the covering sectors, lay the bytes over them, write back.
            scratch = self._scratch_view(last - first)
            self._read_sectors(scratch, first)
            scratch[offset - first:end - first] = view
            self._write_sectors(scratch, first)
            return
        done = 0
        if offset != first:
            piece = first + sector - offset
            scratch = self._scratch_view(sector)
            self._read_sectors(scratch, first)
            scratch[offset - first:] = view[:piece]
            self._write_sectors(scratch, first)
            done = piece
        whole = (end - (offset + done)) // sector * sector
        self._write_sectors(view[done:done + whole], offset + done)
        done += whole
        if done < len(view):
            scratch = self._scratch_view(sector)
            self._read_sectors(scratch, offset + done)
            scratch[:len(view) - done] = view[done:]
            self._write_sectors(scratch, offset + done)

    def _write_sectors(self, view: memoryview, offset: int) -> None:
        """Writes whole sectors from the view: straight from it where it is
        writable (the library may move a write's bytes while it works and
        puts them back) and at an address the disk takes, else copied
        through the aligned scratch buffer."""
        if self._takes(view):
            self._call_sectors(self._lib.QvVhdxWrite, "write", view, offset)
            return
        for at, scratch in self._bounce_pieces(len(view)):
            scratch[:] = view[at:at + len(scratch)]
            self._write_sectors(scratch, offset + at)

    def flush(self) -> None:
        """Makes every write durable: the block table is written back and the
        file flushed. Does nothing for a disk opened with mode 'r'."""
        with self._lock:
            self._require_open()
            if not self._read_only:
                self._messages.begin()
                self._check(self._lib.QvVhdxFlush(self._handle), "cannot flush the writes")

    def trim(self, offset: int, length: int) -> None:
        """Discards ``length`` bytes at ``offset``, both whole sectors.

        Whole blocks stop being held and read as zeros (in a differencing
        disk the parent no longer shows through); the parts of other blocks
        that the file holds are written with zeros. Raises
        DiskPermissionError on a disk opened with mode 'r'.
        """
        offset = _index(offset, "offset")
        length = _index(length, "length")
        with self._lock:
            self._require_open()
            self._messages.begin()
            self._check(self._lib.QvVhdxTrim(self._handle, offset, length),
                        f"cannot trim {length} bytes at offset {offset}")

    def resize(self, size: int, *, allow_data_loss: bool = False) -> None:
        """Gives the disk (opened with mode 'r+') a new virtual size, whole
        sectors up to 64 TiB. A grown disk reads zeros past its old end. A
        shrink that would drop data is refused unless ``allow_data_loss``
        (see :meth:`smallest_size`). The disk gets a new identity, so its
        children no longer open. The position is kept."""
        size = _index(size, "size")
        record = c.ResizeParams()
        record.size = ctypes.sizeof(record)
        record.new_virtual_disk_size = size
        record.flags = c.RESIZE_ALLOW_DATA_LOSS if allow_data_loss else 0
        with self._lock:
            self._require_open()
            self._messages.begin()
            self._check(self._lib.QvVhdxResize(self._handle, ctypes.byref(record)),
                        f"cannot resize to {size} bytes")
            self._size = size

    def compact_steps(self, budget: int, *, zeros: bool = False, parent: bool = False,
                      dry_run: bool = False,
                      progress: Optional[Callable[[int, int, int], bool]] = None) -> Iterator[Compacted]:
        """Compacts in steps of about ``budget`` bytes of work each (0: all at
        once), yielding what each step did; ends after the step that leaves
        nothing to give back. Between steps the disk may be read and written
        as usual. See :meth:`compact` for the options."""
        budget = _index(budget, "budget")
        record = c.CompactParams()
        record.size = ctypes.sizeof(record)
        record.flags = ((c.COMPACT_ZEROS if zeros else 0) | (c.COMPACT_PARENT if parent else 0) |
                        (c.COMPACT_DRY_RUN if dry_run else 0))
        record.budget = budget
        raised: list[BaseException] = []
        stopped = False

        def report(_context: Optional[int], examined: int, moved: int, total: int) -> int:
            # Runs inside the library's call: it must not raise.
            nonlocal stopped
            try:
                if progress is not None and progress(examined, moved, total):
                    stopped = True
            except BaseException as error:  # noqa: B902 - re-raised after the call
                raised.append(error)
                stopped = True
            return 1 if stopped else 0

        callback = c.CompactProgress(report)
        if progress is not None:
            record.progress = callback
        while True:
            with self._lock:
                self._require_open()
                self._messages.begin()
                self._check(self._lib.QvVhdxCompact(self._handle, ctypes.byref(record)),
                            "cannot compact")
            if raised:
                raise raised[0]
            step = Compacted(bool(record.done), record.bytes_examined, record.bytes_moved,
                             record.blocks_freed, record.blocks_moved, record.file_size_before,
                             record.file_size_after)
            yield step
            if step.done or dry_run or stopped:
                return

    def compact(self, *, zeros: bool = False, parent: bool = False, dry_run: bool = False,
                progress: Optional[Callable[[int, int, int], bool]] = None) -> Compacted:
        """Gives back the host file's space that the disk does not need (mode
        'r+'; a dry run also with mode 'r', telling what it would give back):
        blocks move into free places and the file is cut behind its last
        structure. What the disk reads never changes. ``zeros`` also frees
        blocks that read all zeros, ``parent`` a child's blocks that read as
        its parent does. ``progress(examined, moved, total)`` is called as it
        works and may return True to stop (the disk stays sound; a later call
        goes on). A fixed disk is refused."""
        last: Optional[Compacted] = None
        for last in self.compact_steps(0, zeros=zeros, parent=parent, dry_run=dry_run,
                                       progress=progress):
            pass
        assert last is not None
        return last

    def smallest_size(self) -> SmallestSize:
        """The smallest size the disk can be shrunk to without losing data:
        the end of the last partition of an MBR or a GPT, else the end of the
        last sector that holds anything. Reads the disk."""
        record = c.MinimumSize()
        record.size = ctypes.sizeof(record)
        with self._lock:
            self._require_open()
            self._messages.begin()
            self._check(self._lib.QvVhdxGetMinimumSize(self._handle, ctypes.byref(record)),
                        "cannot find the smallest size")
        return SmallestSize(record.minimum_size, c.PARTITIONS.get(record.partitioning, "none"),
                            bool(record.gpt_backup_misplaced))

    # ---- description -----------------------------------------------------

    @property
    def info(self) -> DiskInfo:
        """The description of the disk itself (level 0 of its chain)."""
        with self._lock:
            self._require_open()
            record, path = self._level(0)
            parent = self._level(1)[1] if record.chain_depth else None
            return describe(record, self.name, parent)

    @property
    def chain(self) -> tuple[DiskInfo, ...]:
        """Every level of the chain: the disk itself first, then its parent,
        each with the path at which it was found."""
        with self._lock:
            self._require_open()
            levels: list[tuple[c.Info, str]] = []
            while True:
                record, path = self._level(len(levels))
                levels.append((record, self.name if not levels else path))
                if record.chain_depth == 0:
                    break
            return tuple(
                describe(record, path, levels[i + 1][1] if i + 1 < len(levels) else None)
                for i, (record, path) in enumerate(levels))

    def _level(self, level: int) -> tuple[c.Info, str]:
        record = c.Info()
        record.size = ctypes.sizeof(record)
        record.level = level
        action = f"cannot describe level {level}"
        self._messages.begin()
        self._check(self._lib.QvVhdxGetInfo(self._handle, ctypes.byref(record)), action)
        text = ctypes.create_string_buffer(max(int(record.path_length), 1))
        record.path = ctypes.cast(text, ctypes.c_void_p)
        record.path_capacity = len(text)
        self._messages.begin()
        self._check(self._lib.QvVhdxGetInfo(self._handle, ctypes.byref(record)), action)
        record.path = None
        record.path_capacity = 0
        return record, os.fsdecode(text.value)

    def extents(self, offset: int = 0, length: Optional[int] = None) -> Iterator[Extent]:
        """Yields the runs of ``[offset, offset + length)`` in order (to the
        end of the disk when length is None), whole sectors: (offset, length,
        kind, depth) with kind "data", "zero" or "undefined" and depth the
        level whose block table decides the run (0 the disk itself). No data
        is read."""
        offset = _index(offset, "offset")
        with self._lock:
            self._require_open()
            if length is None:
                length = max(self._size - offset, 0)
        length = _index(length, "length")
        room = (c.Extent * _EXTENT_BATCH)()
        at, end = offset, offset + length
        while at < end:
            with self._lock:
                self._require_open()
                listing = c.ExtentList()
                listing.size = ctypes.sizeof(listing)
                listing.extents = room
                listing.capacity = _EXTENT_BATCH
                self._messages.begin()
                self._check(self._lib.QvVhdxGetExtents(self._handle, at, end - at,
                                                       ctypes.byref(listing)),
                            f"cannot list the runs from offset {at}")
                if listing.next_offset <= at or listing.next_offset > end:
                    raise RuntimeError(f"the library listed no progress at offset {at}")
                runs = [Extent(int(room[i].offset), int(room[i].length),
                               source_name(room[i].source), int(room[i].depth))
                        for i in range(listing.count)]
                at = int(listing.next_offset)
            yield from runs

    # ---- release ---------------------------------------------------------

    def close(self) -> None:
        """Flushes (for mode 'r+') and releases the disk and its chain. A
        failed flush is raised after the disk is released.

        In a process forked from the one that opened the disk, close only
        forgets the handle: the file and its table belong to the opener."""
        with self._lock:
            handle = self._handle
            if handle is None:
                return
            if self._getpid() != self._pid:
                self._handle = None
                return
            status = None
            if not self._read_only:
                self._messages.begin()
                status = self._lib.QvVhdxFlush(handle)
            self._handle = None
            self._lib.QvVhdxClose(handle)
            if status is not None:
                self._messages.check(status, f"cannot flush '{self.name}' at its close", self.name)

    # ---- helpers ---------------------------------------------------------

    def _require_open(self) -> None:
        if self._handle is None:
            raise ValueError("I/O operation on closed disk")

    def _check(self, status: c.Status, action: str) -> None:
        """Raises for a failure record; ``action`` names what failed, and the
        disk's name follows it."""
        self._messages.check(status, f"{action} of '{self.name}'", self.name)
