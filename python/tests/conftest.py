"""Fixtures of the package's tests: the qvvhdx tool and qemu-img as
independent readers, disk chains made through the package, and patterns.

The tool is taken from QVVHDX_TOOL (scripts/test.sh passes the one it
built), else from the PATH. A missing tool or qemu-img skips the tests that
need it, with the reason shown; under QV_REQUIRE_PEERS=1 (CI) it fails them.
"""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import struct
import subprocess
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

import qvvhdx

MiB = 1 << 20


def _program(name: str, env: Optional[str] = None) -> Optional[str]:
    if env and os.environ.get(env):
        return os.environ[env]
    return shutil.which(name)


def require(name: str, env: Optional[str] = None) -> str:
    """The path of an independent program, or a skip (a failure under CI)."""
    found = _program(name, env)
    if found:
        return found
    if os.environ.get("QV_REQUIRE_PEERS") == "1":
        pytest.fail(f"required tool missing: {name}")
    pytest.skip(f"tool not installed: {name}")


@pytest.fixture(scope="session")
def tool() -> Callable[..., subprocess.CompletedProcess]:
    """Runs the qvvhdx tool; raises when it fails unless check=False."""
    path = require("qvvhdx", "QVVHDX_TOOL")

    def run(*args: object, check: bool = True, cwd: Optional[Path] = None,
            input: Optional[bytes] = None) -> subprocess.CompletedProcess:
        done = subprocess.run([path, *map(str, args)], capture_output=True, cwd=cwd,
                              input=input, timeout=300)
        if check and done.returncode != 0:
            raise AssertionError(f"qvvhdx {' '.join(map(str, args))} failed "
                                 f"({done.returncode}): {done.stderr.decode()}")
        return done

    return run


def _peer_runner(name: str) -> Callable[..., subprocess.CompletedProcess]:
    path = require(name)

    def run(*args: object) -> subprocess.CompletedProcess:
        done = subprocess.run([path, *map(str, args)], capture_output=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError(f"{name} {' '.join(map(str, args))} failed: "
                                 f"{done.stderr.decode()}{done.stdout.decode()}")
        return done

    return run


@pytest.fixture(scope="session")
def qemu_img() -> Callable[..., subprocess.CompletedProcess]:
    """Runs qemu-img; raises when it fails."""
    return _peer_runner("qemu-img")


@pytest.fixture(scope="session")
def qemu_io() -> Callable[..., subprocess.CompletedProcess]:
    """Runs qemu-io; raises when it fails."""
    return _peer_runner("qemu-io")


def pattern(length: int, seed: int) -> bytes:
    """Bytes that differ at every offset and from seed to seed."""
    return random.Random(seed).randbytes(length)


def file_bytes(path: Path) -> bytes:
    return Path(path).read_bytes()


def digest(path: Path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


_BAT_REGION = uuid.UUID("2dc27766-f623-4200-9d64-115e9bfd4a08")


def bat_offset(image: bytes) -> int:
    """The file offset of a VHDX image's BAT, from its first region table."""
    signature, _, count, _ = struct.unpack_from("<4sIII", image, 192 << 10)
    assert signature == b"regi"
    for i in range(count):
        guid, offset, _, _ = struct.unpack_from("<16sQII", image, (192 << 10) + 16 + 32 * i)
        if uuid.UUID(bytes_le=guid) == _BAT_REGION:
            return int(offset)
    raise AssertionError("no BAT region")


@dataclass
class Chain:
    """A disk and what it reads as (its model), with the files of its chain."""

    top: Path
    size: int
    sector: int
    model: bytearray
    files: list[Path] = field(default_factory=list)


def _write(path: Path, model: bytearray, offset: int, data: bytes) -> None:
    with qvvhdx.open(path, "r+") as disk:
        disk.seek(offset)
        disk.write(data)
    model[offset:offset + len(data)] = data


def make_chain(folder: Path, name: str) -> Chain:
    """The chains the reading tests go through, by name:

    - ``dynamic``: a dynamic disk with data in a few blocks, pieces of them
      at unaligned offsets;
    - ``fixed``: a fixed disk, written at both ends;
    - ``sector4k``: 4096-byte logical sectors, and a child of it;
    - ``deep``: base, middle and top, each written, the top with a discard
      that hides its parent's data.
    """
    folder.mkdir(parents=True, exist_ok=True)
    if name == "dynamic":
        size = 24 * MiB
        path = folder / "dynamic.vhdx"
        qvvhdx.create(path, size, block_size=MiB)
        model = bytearray(size)
        _write(path, model, 0, pattern(3 * MiB + 17, 1))
        _write(path, model, 9 * MiB - 5, pattern(10, 2))
        _write(path, model, size - 4096, pattern(4096, 3))
        return Chain(path, size, 512, model, [path])
    if name == "fixed":
        size = 8 * MiB
        path = folder / "fixed.vhdx"
        qvvhdx.create(path, size, kind="fixed")
        model = bytearray(size)
        _write(path, model, 0, pattern(5000, 4))
        _write(path, model, size - 700, pattern(700, 5))
        return Chain(path, size, 512, model, [path])
    if name == "sector4k":
        size = 16 * MiB
        base = folder / "base4k.vhdx"
        qvvhdx.create(base, size, block_size=MiB, logical_sector_size=4096)
        model = bytearray(size)
        _write(base, model, 0, pattern(6 * MiB, 6))
        child = folder / "child4k.vhdx"
        qvvhdx.create(child, parent=base)
        _write(child, model, 2 * MiB + 100, pattern(3 * MiB, 7))
        return Chain(child, size, 4096, model, [child, base])
    if name == "deep":
        size = 24 * MiB
        base = folder / "base.vhdx"
        qvvhdx.create(base, size, block_size=4 * MiB)
        model = bytearray(size)
        _write(base, model, 0, pattern(12 * MiB, 8))
        middle = folder / "middle.vhdx"
        qvvhdx.create(middle, parent=base)
        _write(middle, model, 14 * MiB + 512, pattern(4096, 9))
        top = folder / "top.vhdx"
        qvvhdx.create(top, parent=middle)
        _write(top, model, 3 * MiB, pattern(MiB, 10))
        with qvvhdx.open(top, "r+") as disk:
            disk.trim(6 * MiB, 2 * MiB)
        model[6 * MiB:8 * MiB] = bytes(2 * MiB)
        return Chain(top, size, 512, model, [top, middle, base])
    raise ValueError(name)


CHAINS = ("dynamic", "fixed", "sector4k", "deep")


@pytest.fixture(scope="module", params=CHAINS)
def chain(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Chain:
    """Each test chain, made once per module."""
    return make_chain(tmp_path_factory.mktemp(request.param), request.param)
