"""Writes through the package land where the format says: base disks read
back through qemu-img, children through the tool, and the parents of a
child stay as they were."""

from __future__ import annotations

import io

import pytest

import qvvhdx
from conftest import MiB, digest, file_bytes, make_chain, pattern

# Pieces (offset, length) that start and end inside sectors, cover whole
# blocks, cross block ends, and overlap each other.
PIECES = [(0, 1), (511, 2), (1000, 100_000), (MiB - 3, 7), (2 * MiB, 2 * MiB),
          (5 * MiB + 4095, 3 * MiB + 2), (6 * MiB, 513), (-4097, 4097)]


def _write_pieces(disk: qvvhdx.Disk, model: bytearray, seed: int) -> None:
    kinds = [bytes, bytearray, memoryview]
    for i, (offset, length) in enumerate(PIECES):
        if offset < 0:
            offset += len(model)
        data = pattern(length, seed + i)
        disk.seek(offset)
        assert disk.write(kinds[i % 3](data)) == length
        assert disk.tell() == offset + length
        model[offset:offset + length] = data


@pytest.mark.parametrize("kind,physical,unbuffered", [
    ("dynamic", 4096, False), ("dynamic", 512, True), ("fixed", 4096, False)])
def test_writes_to_a_base_disk_read_back_through_qemu_img(tmp_path, qemu_img, kind, physical,
                                                          unbuffered) -> None:
    size = 12 * MiB
    path = tmp_path / "base.vhdx"
    qvvhdx.create(path, size, kind=kind, block_size=MiB, physical_sector_size=physical)
    model = bytearray(size)
    with qvvhdx.open(path, "r+", unbuffered=unbuffered) as disk:
        _write_pieces(disk, model, 100)
        disk.flush()
        # Read back through the same handle before it closes.
        disk.seek(0)
        assert disk.read() == model
    qemu_img("check", "-f", "vhdx", path)
    qemu_img("convert", "-f", "vhdx", "-O", "raw", path, tmp_path / "back.raw")
    assert file_bytes(tmp_path / "back.raw") == model


def test_writes_to_a_child_read_back_through_the_tool(tmp_path, tool) -> None:
    chain = make_chain(tmp_path, "deep")
    parents = {path: digest(path) for path in chain.files[1:]}
    with qvvhdx.open(chain.top, "r+") as disk:
        _write_pieces(disk, chain.model, 200)
    tool("convert", "-O", "raw", chain.top, tmp_path / "top.raw")
    assert file_bytes(tmp_path / "top.raw") == chain.model
    assert {path: digest(path) for path in parents} == parents


def test_buffered_writer_and_copyfileobj_into_a_disk(tmp_path, qemu_img) -> None:
    size = 8 * MiB
    path = tmp_path / "copy.vhdx"
    qvvhdx.create(path, size, block_size=MiB)
    data = pattern(5 * MiB + 333, 7)
    with qvvhdx.open(path, "r+") as disk:
        disk.seek(77)
        with io.BufferedWriter(disk, buffer_size=1000) as writer:
            writer.write(data[:10])
            writer.write(data[10:])
    qemu_img("convert", "-f", "vhdx", "-O", "raw", path, tmp_path / "copy.raw")
    expected = bytearray(size)
    expected[77:77 + len(data)] = data
    assert file_bytes(tmp_path / "copy.raw") == expected


def test_a_write_past_the_end_writes_nothing(tmp_path) -> None:
    path = tmp_path / "end.vhdx"
    qvvhdx.create(path, 4 * MiB, block_size=MiB)
    with qvvhdx.open(path, "r+") as disk:
        disk.seek(4 * MiB - 10)
        with pytest.raises(OSError) as raised:
            disk.write(b"x" * 11)
        assert "past the end" in str(raised.value)
        assert disk.tell() == 4 * MiB - 10
        disk.seek(4 * MiB + 1)
        with pytest.raises(OSError):
            disk.write(b"x")
        assert disk.write(b"") == 0
    with qvvhdx.open(path) as disk:
        assert list(disk.extents()) == [(0, 4 * MiB, "zero", 0)]


def test_trim_discards_and_hides_the_parent(tmp_path, tool) -> None:
    chain = make_chain(tmp_path, "deep")
    with qvvhdx.open(chain.top, "r+") as disk:
        # Whole blocks, one of which the top holds: zeros over the parent.
        disk.trim(0, 4 * MiB)
        disk.seek(4 * MiB)
        disk.write(pattern(2 * MiB, 11))
        # A piece of a block the top holds reads as zeros; a piece of one
        # it does not hold still shows the parent.
        disk.trim(4 * MiB + 512, 4096)
        disk.trim(10 * MiB, 4096)
    chain.model[0:4 * MiB] = bytes(4 * MiB)
    chain.model[4 * MiB:6 * MiB] = pattern(2 * MiB, 11)
    chain.model[4 * MiB + 512:4 * MiB + 512 + 4096] = bytes(4096)
    tool("convert", "-O", "raw", chain.top, tmp_path / "trimmed.raw")
    assert file_bytes(tmp_path / "trimmed.raw") == chain.model
    with qvvhdx.open(chain.top) as disk:
        assert next(disk.extents(0, 4 * MiB)) == (0, 4 * MiB, "zero", 0)


def test_threads_sharing_one_disk_write_and_read_at_their_offsets(tmp_path, qemu_img) -> None:
    # Every thread places new blocks; the handle must see one call at a time.
    import threading
    size, threads, rounds = 32 * MiB, 8, 16
    path = tmp_path / "shared.vhdx"
    qvvhdx.create(path, size, block_size=MiB)
    model = bytearray(size)
    failures: list[BaseException] = []
    with qvvhdx.open(path, "r+") as disk:
        def work(index: int) -> None:
            try:
                for round_ in range(rounds):
                    # Pieces of 64 KiB + 1 at odd places, each thread its own.
                    offset = (round_ * threads + index) * (size // (threads * rounds)) + 3
                    data = pattern(65537, index * 100 + round_)
                    assert disk.pwrite(data, offset) == len(data)
                    model[offset:offset + len(data)] = data
                    assert disk.pread(len(data), offset) == data
            except BaseException as error:  # reported by the main thread
                failures.append(error)
        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert not failures, failures[0]
        assert disk.tell() == 0
        assert disk.pread(10, size - 4) == bytes(model[-4:])
    qemu_img("check", "-f", "vhdx", path)
    qemu_img("convert", "-f", "vhdx", "-O", "raw", path, tmp_path / "shared.raw")
    assert file_bytes(tmp_path / "shared.raw") == model
