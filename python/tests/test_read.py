"""Reading through the package gives what the tool's raw copy holds, by
every way a caller reads a file object."""

from __future__ import annotations

import hashlib
import io
import shutil

import pytest

import qvvhdx
from conftest import Chain, MiB, file_bytes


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
