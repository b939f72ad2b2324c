"""A disk whose writer stopped with updates in its log: the package reads
it as the writer left it, without changing the file, as the tool does.

The log entry is composed here by the published VHDX format: a header
sector with one data descriptor, and one data sector, both under the
CRC-32C of the entry; the current header then names the log."""

from __future__ import annotations

import struct
import uuid

import qvvhdx
from conftest import MiB, bat_offset, digest, file_bytes, pattern


def _crc32c_table() -> list[int]:
    table = []
    for byte in range(256):
        value = byte
        for _ in range(8):
            value = (value >> 1) ^ 0x82F63B78 if value & 1 else value >> 1
        table.append(value)
    return table


_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    value = 0xFFFFFFFF
    for byte in data:
        value = _TABLE[(value ^ byte) & 0xFF] ^ (value >> 8)
    return value ^ 0xFFFFFFFF


def test_crc32c_of_the_published_check_value() -> None:
    assert crc32c(b"123456789") == 0xE3069283


def _with_log_entry(image: bytearray, file_offset: int, sector: bytes) -> None:
    """Puts a log entry into the image that writes ``sector`` (4 KiB) at
    ``file_offset``, and names the log in the current header."""
    headers = [64 << 10, 128 << 10]
    current = max(headers, key=lambda at: struct.unpack_from("<Q", image, at + 8)[0])
    log_length, log_offset = struct.unpack_from("<IQ", image, current + 68)
    assert log_length >= 8192
    log_guid = uuid.uuid4().bytes_le

    entry = bytearray(8192)
    struct.pack_into("<4sIIIQII16sQQ", entry, 0, b"loge", 0, len(entry), 0, 1, 1, 0, log_guid,
                     len(image), len(image))
    struct.pack_into("<4sIQQQ", entry, 64, b"desc", struct.unpack_from("<I", sector, 4092)[0],
                     struct.unpack_from("<Q", sector, 0)[0], file_offset, 1)
    struct.pack_into("<4sI", entry, 4096, b"data", 0)
    entry[4096 + 8:4096 + 4092] = sector[8:4092]
    struct.pack_into("<I", entry, 4096 + 4092, 1)
    struct.pack_into("<I", entry, 4, crc32c(bytes(entry)))
    image[log_offset:log_offset + len(entry)] = entry

    image[current + 48:current + 64] = log_guid
    struct.pack_into("<I", image, current + 4, 0)
    struct.pack_into("<I", image, current + 4, crc32c(bytes(image[current:current + 4096])))


def test_a_log_a_writer_left_is_applied_in_memory(tmp_path, tool) -> None:
    path = tmp_path / "dirty.vhdx"
    qvvhdx.create(path, 4 * MiB, block_size=MiB)
    data = bytearray(pattern(4 * MiB, 1))
    with qvvhdx.open(path, "r+") as disk:
        disk.write(data)
    # Where virtual offset 2 MiB + 8 KiB lies in the file: block 2's entry.
    image = bytearray(path.read_bytes())
    entry = struct.unpack_from("<Q", image, bat_offset(image) + 16)[0]
    assert entry & 7 == 6  # fully present
    block = entry & ~(MiB - 1)
    logged = pattern(4096, 2)
    _with_log_entry(image, block + 8192, logged)
    path.write_bytes(image)
    data[2 * MiB + 8192:2 * MiB + 12288] = logged

    before = digest(path)
    with qvvhdx.open(path) as disk:
        assert disk.info.log_pending
        assert disk.read() == data
    tool("convert", "-O", "raw", path, tmp_path / "dirty.raw")
    assert file_bytes(tmp_path / "dirty.raw") == data
    assert digest(path) == before, "a read-only open changes nothing"
    # A writer replays the log into the file.
    with qvvhdx.open(path, "r+") as disk:
        assert not disk.info.log_pending
    with qvvhdx.open(path) as disk:
        assert not disk.info.log_pending
        assert disk.read() == data
