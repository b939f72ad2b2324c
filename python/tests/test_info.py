"""What the package tells about a disk agrees with the tool: the
description of every level, the runs of the virtual disk, and the output of
``python -m qvvhdx info|map`` byte for byte."""

from __future__ import annotations

import json
import subprocess
import sys
import uuid

import pytest

import qvvhdx
import qvvhdx.disk
from conftest import Chain, MiB


def _guid(text: str) -> uuid.UUID:
    return uuid.UUID(text.strip("{}"))


def test_info_and_chain_agree_with_the_tool(chain: Chain, tool) -> None:
    told = json.loads(tool("info", "--output", "json", chain.top).stdout)
    with qvvhdx.open(chain.top) as disk:
        info, levels = disk.info, disk.chain
    assert levels[0] == info
    assert (info.path, info.kind, info.size, info.block_size, info.logical_sector_size,
            info.physical_sector_size, info.file_size, info.block_count,
            info.allocated_blocks, info.allocated_bytes) == \
        (str(chain.top), told["type"], told["virtual-size"], told["block-size"],
         told["logical-sector-size"], told["physical-sector-size"], told["file-size"],
         told["total-blocks"], told["allocated-blocks"], told["allocated-bytes"])
    assert info.data_write_guid == _guid(told["identity"])
    assert info.file_write_guid == _guid(told["file-identity"])
    assert info.size == chain.size and info.logical_sector_size == chain.sector
    assert info.chain_depth == len(levels) - 1 == len(told["chain"])
    assert not info.log_pending
    for depth, level in enumerate(levels[1:], start=1):
        entry = told["chain"][depth - 1]
        assert (level.level, level.path, level.kind, level.allocated_blocks) == \
            (depth, entry["filename"], entry["type"], entry["allocated-blocks"])
        assert level.data_write_guid == levels[depth - 1].parent_linkage == \
            _guid(entry["linkage"])
        assert levels[depth - 1].parent_path == level.path
        assert level.chain_depth == len(levels) - 1 - depth
    assert levels[-1].parent_path is None and levels[-1].parent_linkage is None
    with pytest.raises(AttributeError):
        info.size = 0  # type: ignore[misc]


def test_extents_cover_the_disk_in_order_and_match_the_data(chain: Chain, monkeypatch) -> None:
    with qvvhdx.open(chain.top) as disk:
        runs = list(disk.extents())
        # Asked for two runs at a time, the listing goes on where it stopped.
        monkeypatch.setattr(qvvhdx.disk, "_EXTENT_BATCH", 2)
        assert list(disk.extents()) == runs
        assert list(disk.extents(MiB, 3 * MiB)) == [
            run for run in _clip(runs, MiB, 4 * MiB)]
    at = 0
    for run in runs:
        assert run.offset == at and run.length > 0
        assert run.kind in ("data", "zero") and 0 <= run.depth < len(chain.files)
        if run.kind == "zero":
            assert not any(chain.model[run.offset:run.offset + run.length])
        at += run.length
    assert at == chain.size


def _clip(runs, start, end):
    for run in runs:
        low, high = max(run.offset, start), min(run.offset + run.length, end)
        if low < high:
            yield run._replace(offset=low, length=high - low)


def _module(*args: object, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "qvvhdx", *map(str, args)],
                          capture_output=True, cwd=cwd, timeout=120)


@pytest.mark.parametrize("command", [["info"], ["info", "--output", "json"], ["info", "-U"],
                                     ["info", "-U", "-v"], ["map"], ["map", "--output", "json"]])
def test_the_module_prints_what_the_tool_prints(chain: Chain, tool, command) -> None:
    # Relative names, as a user types them.
    ours = _module(*command, chain.top.name, cwd=chain.top.parent)
    theirs = tool(*command, chain.top.name, cwd=chain.top.parent)
    assert ours.returncode == 0, ours.stderr.decode()
    assert ours.stdout.decode() == theirs.stdout.decode()
    assert ours.stderr.decode() == theirs.stderr.decode()


def test_the_module_fails_as_the_tool_does(tmp_path, tool) -> None:
    (tmp_path / "text.vhdx").write_text("not a disk")
    for name in ("missing.vhdx", "text.vhdx"):
        ours = _module("info", name, cwd=tmp_path)
        theirs = tool("info", name, cwd=tmp_path, check=False)
        assert (ours.returncode, ours.stdout) == (1, b"")
        assert ours.stderr.decode() == theirs.stderr.decode()
    assert _module("map", cwd=tmp_path).returncode == 2
    assert _module("convert", "x", cwd=tmp_path).returncode == 2
