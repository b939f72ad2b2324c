"""Reading through the package gives what the tool's raw copy holds, by
every way a caller reads a file object."""

from __future__ import annotations

import hashlib
import io
import shutil
import struct

import pytest

import qvvhdx
from conftest import Chain, MiB, bat_offset, file_bytes, pattern


def test_every_disk_of_a_chain_reads_as_the_tools_raw_copy(chain: Chain, tool, tmp_path) -> None:
    # Each level of the chain on its own, and the top as the model says.
    for level in chain.files:
        raw = tmp_path / (level.name + ".raw")
        tool("convert", "-O", "raw", level, raw)
        with qvvhdx.open(level) as disk:
            copied = io.BytesIO()
            shutil.copyfileobj(disk, copied, 3 * MiB + 7)
        assert copied.getvalue() == file_bytes(raw), level.name
        if level == chain.top:
            assert copied.getvalue() == chain.model


def test_hashlib_reads_the_disk_as_a_file(chain: Chain) -> None:
    with qvvhdx.open(chain.top) as disk:
        assert hashlib.file_digest(disk, "sha256").digest() == \
            hashlib.sha256(chain.model).digest()


@pytest.mark.parametrize("piece", [1, 511, 4097, MiB + 3])
def test_pieces_of_any_size_at_any_offset(chain: Chain, piece: int) -> None:
    # Start inside a sector, read pieces that end anywhere; sampled over
    # the disk so that small pieces stay quick.
    with qvvhdx.open(chain.top) as disk:
        for start in (1, chain.sector - 1, 3 * MiB - 3, chain.size - piece - 1):
            disk.seek(start)
            got = disk.read(piece)
            assert got == bytes(chain.model[start:start + piece]), start
            assert disk.tell() == start + len(got)


def test_readall_and_buffered_reader(chain: Chain) -> None:
    with qvvhdx.open(chain.top) as disk:
        disk.seek(chain.size - 3 * MiB - 1)
        assert disk.read() == chain.model[-3 * MiB - 1:]
        disk.seek(0)
        buffered = io.BufferedReader(disk, buffer_size=64 * 1024)
        buffered.seek(12345)
        assert buffered.read(70000) == chain.model[12345:12345 + 70000]


@pytest.mark.parametrize("options", ["subformat=dynamic,block_size=1M",
                                     "subformat=dynamic,block_size=8M,block_state_zero=on",
                                     "subformat=fixed"])
def test_disks_qemu_made_and_wrote_read_as_qemu_reads_them(tmp_path, qemu_img, qemu_io,
                                                            options) -> None:
    path = tmp_path / "qemu.vhdx"
    qemu_img("create", "-f", "vhdx", "-o", options, path, "40M")
    for offset, length, byte in ((0, 4096, 0x11), (MiB + 512, 3 * MiB, 0x22),
                                 (20 * MiB - 1024, 2048, 0x33), (40 * MiB - 512, 512, 0x44)):
        qemu_io("-f", "vhdx", "-c", f"write -P {byte} {offset} {length}", path)
    qemu_io("-f", "vhdx", "-c", f"write -z {MiB + 4096} 8192", path)
    qemu_img("convert", "-f", "vhdx", "-O", "raw", path, tmp_path / "qemu.raw")
    with qvvhdx.open(path) as disk:
        assert disk.read() == file_bytes(tmp_path / "qemu.raw")


def test_a_block_partly_in_the_child_reads_sector_by_sector(tmp_path, tool) -> None:
    # Other writers leave blocks of a child that hold only some sectors, the
    # rest coming from the parent as the sector bitmap says. Such a block is
    # made here from one the library wrote whole: its entry says partially
    # present, and a bitmap block appended to the file names its sectors.
    base = tmp_path / "base.vhdx"
    qvvhdx.create(base, 8 * MiB, block_size=MiB)
    parent_data = pattern(8 * MiB, 1)
    with qvvhdx.open(base, "r+") as disk:
        disk.write(parent_data)
    child = tmp_path / "child.vhdx"
    qvvhdx.create(child, parent=base)
    child_data = pattern(2 * MiB, 2)
    with qvvhdx.open(child, "r+") as disk:
        disk.seek(2 * MiB)  # block 1 of 2 MiB
        disk.write(child_data)
        chunk_ratio = (1 << 23) * 512 // disk.info.block_size

    image = bytearray(child.read_bytes())
    bat = bat_offset(image)
    entry = struct.unpack_from("<Q", image, bat + 8)[0]
    assert entry & 7 == 6  # fully present
    struct.pack_into("<Q", image, bat + 8, (entry & ~7) | 7)
    bitmap_at = len(image)
    bitmap = bytearray(MiB)
    present = [s for s in range(4096, 8192) if s % 3 == 0 or 5000 <= s < 5100]
    for sector in present:
        bitmap[sector // 8] |= 1 << (sector % 8)
    image += bitmap
    struct.pack_into("<Q", image, bat + 8 * chunk_ratio, bitmap_at | 6)  # bitmap present
    child.write_bytes(image)

    expected = bytearray(parent_data)
    for sector in present:
        at = sector * 512
        expected[at:at + 512] = child_data[at - 2 * MiB:at - 2 * MiB + 512]
    tool("convert", "-O", "raw", child, tmp_path / "child.raw")
    with qvvhdx.open(child) as disk:
        assert disk.read() == expected == file_bytes(tmp_path / "child.raw")
        assert ("data", 0) in {(run.kind, run.depth) for run in disk.extents(2 * MiB, 2 * MiB)}
