"""The disk keeps a raw file object's contract: short reads at the end, a
position past the end, refused writes and closed use, and no handle left
behind by close or by the garbage collector."""

from __future__ import annotations

import gc
import io
import os
import weakref

import pytest

import qvvhdx
from conftest import MiB, pattern

SIZE = 4 * MiB


@pytest.fixture
def disk_path(tmp_path):
    path = tmp_path / "disk.vhdx"
    qvvhdx.create(path, SIZE, block_size=MiB)
    with qvvhdx.open(path, "r+") as disk:
        disk.write(pattern(SIZE, 1))
    return path


def test_reads_end_short_at_the_end_and_past_it(disk_path) -> None:
    data = pattern(SIZE, 1)
    with qvvhdx.open(disk_path) as disk:
        assert isinstance(disk, io.RawIOBase)
        assert (disk.readable(), disk.writable(), disk.seekable()) == (True, False, True)
        assert disk.seek(-10, io.SEEK_END) == SIZE - 10
        assert disk.read(100) == data[-10:]
        assert disk.read(100) == b""
        buffer = bytearray(b"\xff" * 16)
        assert disk.readinto(buffer) == 0
        assert buffer == b"\xff" * 16
        assert disk.seek(SIZE + 12345) == SIZE + 12345
        assert disk.tell() == SIZE + 12345
        assert disk.read() == b""
        assert disk.seek(-SIZE - 12345, io.SEEK_CUR) == 0
        with pytest.raises(OSError):
            disk.seek(-1)
        with pytest.raises(ValueError):
            disk.seek(0, 3)
        assert disk.tell() == 0
        with pytest.raises(TypeError):
            disk.readinto(b"read-only buffer")


def test_a_read_only_disk_refuses_writes_and_changes_nothing(disk_path) -> None:
    before = disk_path.read_bytes()
    with qvvhdx.open(disk_path, "r") as disk:
        with pytest.raises(io.UnsupportedOperation):
            disk.write(b"x")
        with pytest.raises(qvvhdx.DiskPermissionError) as raised:
            disk.trim(0, MiB)
        assert raised.value.code == -5
        with pytest.raises(io.UnsupportedOperation):
            disk.truncate(0)
        disk.flush()
    assert disk_path.read_bytes() == before


@pytest.mark.parametrize("use", [
    lambda d: d.read(1), lambda d: d.readinto(bytearray(1)), lambda d: d.write(b"x"),
    lambda d: d.seek(0), lambda d: d.tell(), lambda d: d.flush(), lambda d: d.info,
    lambda d: d.size, lambda d: d.trim(0, 512), lambda d: next(d.extents()),
    lambda d: d.readable(), lambda d: iter(d), lambda d: d.__enter__(),
])
def test_a_closed_disk_refuses_every_use(disk_path, use) -> None:
    disk = qvvhdx.open(disk_path, "r+")
    disk.close()
    assert disk.closed
    with pytest.raises(ValueError):
        use(disk)
    disk.close()  # a second close does nothing


def test_an_extents_listing_stops_when_its_disk_closes(disk_path) -> None:
    disk = qvvhdx.open(disk_path)
    runs = disk.extents(0, 512)
    disk.close()
    with pytest.raises(ValueError):
        next(runs)


def _open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_close_and_the_garbage_collector_release_the_disk(disk_path) -> None:
    gc.collect()
    before = _open_descriptors()
    # A disk held for writing and dropped without close: the collector
    # releases it, so the next writer gets in.
    for _ in range(3):
        disk = qvvhdx.open(disk_path, "r+")
        disk.seek(MiB)
        disk.write(b"dropped")
        watch = weakref.ref(disk)
        del disk
        gc.collect()
        assert watch() is None
    # Many readers, closed or dropped.
    for i in range(200):
        disk = qvvhdx.open(disk_path)
        if i % 2:
            disk.close()
    del disk
    gc.collect()
    assert _open_descriptors() == before
    with qvvhdx.open(disk_path, "r+") as disk:
        disk.seek(MiB)
        assert disk.read(7) == b"dropped"
    # The context manager releases on an exception too.
    with pytest.raises(RuntimeError):
        with qvvhdx.open(disk_path, "r+"):
            raise RuntimeError("stop")
    qvvhdx.open(disk_path, "r+").close()
    assert _open_descriptors() == before


def test_a_failed_open_leaves_no_handle(tmp_path) -> None:
    gc.collect()
    before = _open_descriptors()
    for _ in range(50):
        with pytest.raises(qvvhdx.QvVhdxError):
            qvvhdx.open(tmp_path / "missing.vhdx")
    gc.collect()
    assert _open_descriptors() == before


def test_long_transfers_go_in_pieces(disk_path, monkeypatch) -> None:
    # Small pieces stand for the 1 GiB calls and the 4 MiB bounce pieces:
    # an unbuffered disk takes a read-only source and an unaligned buffer
    # through its own aligned buffer.
    import qvvhdx.disk
    monkeypatch.setattr(qvvhdx.disk, "_CALL_PIECE", 4096)
    monkeypatch.setattr(qvvhdx.disk, "_BOUNCE_PIECE", 8192)
    model = bytearray(pattern(SIZE, 1))
    data = pattern(MiB + 3, 2)
    with qvvhdx.open(disk_path, "r+", unbuffered=True) as disk:
        disk.seek(511)
        assert disk.write(data) == len(data)
        model[511:511 + len(data)] = data
        disk.seek(0)
        buffer = bytearray(SIZE + 1)
        assert disk.readinto(memoryview(buffer)[1:]) == SIZE
        assert buffer[1:] == model
    with qvvhdx.open(disk_path) as disk:
        assert disk.read() == model


@pytest.mark.parametrize("ending", ["exit", "global", "exception"])
def test_a_disk_left_open_is_flushed_when_the_interpreter_ends(tmp_path, ending) -> None:
    # Writes into new blocks are named by the table only once it is written
    # back: a disk that a script leaves open must still be flushed.
    import subprocess
    import sys
    path = tmp_path / "left.vhdx"
    qvvhdx.create(path, SIZE, block_size=MiB)
    script = {
        "exit": "d = qvvhdx.open(p, 'r+'); d.seek(3 << 20); d.write(b'kept'); sys.exit(0)",
        "global": "d = qvvhdx.open(p, 'r+'); d.seek(3 << 20); d.write(b'kept')",
        "exception": "d = qvvhdx.open(p, 'r+'); d.seek(3 << 20); d.write(b'kept'); 1 / 0",
    }[ending]
    run = subprocess.run([sys.executable, "-c", f"import sys, qvvhdx; p = sys.argv[1]; {script}",
                          str(path)], capture_output=True, timeout=60)
    assert run.returncode == (1 if ending == "exception" else 0), run.stderr.decode()
    with qvvhdx.open(path) as disk:
        disk.seek(3 * MiB)
        assert disk.read(4) == b"kept"
