"""Resize and compaction through the package: the disk reads as a model of
it before and after, qemu-img agrees with every base disk it can open, and
what is refused leaves the file as it was."""

from __future__ import annotations

import json

import pytest

import qvvhdx
from conftest import MiB, file_bytes, pattern


def _qemu_size(qemu_img, path) -> int:
    return json.loads(qemu_img("info", "--output=json", "-f", "vhdx", path).stdout)["virtual-size"]


@pytest.mark.parametrize("kind", ["dynamic", "fixed"])
def test_a_grown_and_shrunk_disk_reads_as_its_model(tmp_path, qemu_img, kind) -> None:
    path = tmp_path / "d.vhdx"
    qvvhdx.create(path, 8 * MiB, kind=kind, block_size=MiB)
    data = pattern(3 * MiB, 1)
    with qvvhdx.open(path, "r+") as disk:
        disk.pwrite(data, 2 * MiB)
        disk.resize(24 * MiB)
        assert disk.size == 24 * MiB
        assert disk.pread(3 * MiB, 2 * MiB) == data
        assert disk.pread(16 * MiB, 8 * MiB) == bytes(16 * MiB)
    assert _qemu_size(qemu_img, path) == 24 * MiB
    qemu_img("check", "-f", "vhdx", path)
    with qvvhdx.open(path, "r+") as disk:
        # Below the data's end only when asked to lose it.
        before = file_bytes(path)
        with pytest.raises(qvvhdx.QvVhdxError) as refused:
            disk.resize(4 * MiB)
        assert refused.value.messages
        assert disk.size == 24 * MiB
        assert disk.smallest_size().size == 5 * MiB
        disk.resize(4 * MiB, allow_data_loss=True)
        assert disk.size == 4 * MiB
        assert disk.pread(4 * MiB, 0) == bytes(2 * MiB) + data[:2 * MiB]
    assert before != file_bytes(path)
    assert _qemu_size(qemu_img, path) == 4 * MiB
    qemu_img("check", "-f", "vhdx", path)


@pytest.mark.parametrize("size", [0, 1000, -1])
def test_a_bad_size_is_refused_with_nothing_changed(tmp_path, size) -> None:
    path = tmp_path / "d.vhdx"
    qvvhdx.create(path, 8 * MiB, block_size=MiB)
    before = file_bytes(path)
    with qvvhdx.open(path, "r+") as disk:
        with pytest.raises((ValueError, qvvhdx.QvVhdxError)):
            disk.resize(size)
    with qvvhdx.open(path) as disk:
        with pytest.raises(qvvhdx.DiskPermissionError):
            disk.resize(16 * MiB)
    assert file_bytes(path) == before


def test_compaction_gives_back_the_discarded_blocks_and_keeps_the_data(tmp_path, qemu_img) -> None:
    path = tmp_path / "d.vhdx"
    qvvhdx.create(path, 16 * MiB, block_size=MiB)
    data = pattern(12 * MiB, 2)
    with qvvhdx.open(path, "r+") as disk:
        disk.pwrite(data, 0)
        disk.trim(2 * MiB, 6 * MiB)
        disk.pwrite(bytes(MiB), 10 * MiB)  # a block of zeros, held
    model = data[:2 * MiB] + bytes(6 * MiB) + data[8 * MiB:10 * MiB] + bytes(MiB) + data[11 * MiB:]
    grown = path.stat().st_size
    with qvvhdx.open(path) as disk:
        told = disk.compact(dry_run=True)
        assert told.file_size_after < grown
    assert path.stat().st_size == grown
    seen: list[tuple[int, int, int]] = []
    with qvvhdx.open(path, "r+") as disk:
        done = disk.compact(zeros=True, progress=lambda *counts: seen.append(counts) and False)
        assert done.done and done.blocks_moved > 0 and done.blocks_freed >= 1
        assert done.file_size_after < told.file_size_after  # the zero block too
        assert disk.pread(12 * MiB, 0) == model
    assert seen
    assert path.stat().st_size == done.file_size_after
    qemu_img("check", "-f", "vhdx", path)
    qemu_img("compare", "-f", "vhdx", "-F", "raw", path, _raw(tmp_path, model, 16 * MiB))


@pytest.mark.parametrize("way", ["steps", "stop"])
def test_compaction_in_steps_and_after_a_stop_leaves_the_same_disk(tmp_path, way) -> None:
    path = tmp_path / "d.vhdx"
    qvvhdx.create(path, 32 * MiB, block_size=MiB)
    data = pattern(24 * MiB, 3)
    with qvvhdx.open(path, "r+") as disk:
        disk.pwrite(data, 0)
        disk.trim(0, 12 * MiB)
        model = bytes(12 * MiB) + data[12 * MiB:]
        if way == "steps":
            steps = list(disk.compact_steps(2 * MiB))
            assert len(steps) > 1
        else:
            # A stop asked for by the progress callback ends the call early,
            # the disk sound; the next call goes on.
            stopped = disk.compact(progress=lambda *counts: True)
            assert not stopped.done
            assert disk.pread(24 * MiB, 0) == model
            steps = [disk.compact()]
        assert steps[-1].done
        assert disk.pread(24 * MiB, 0) == model
    assert path.stat().st_size == steps[-1].file_size_after


def test_a_fixed_disk_is_not_compacted(tmp_path) -> None:
    path = tmp_path / "f.vhdx"
    qvvhdx.create(path, 8 * MiB, kind="fixed", block_size=MiB)
    before = file_bytes(path)
    with qvvhdx.open(path, "r+") as disk:
        with pytest.raises(qvvhdx.QvVhdxError) as refused:
            disk.compact()
        assert refused.value.code == -50
    assert file_bytes(path) == before


def _raw(folder, model: bytes, size: int):
    raw = folder / "model.raw"
    raw.write_bytes(model + bytes(size - len(model)))
    return raw
