"""Bad input gets the right exception with the library's message, and
changes nothing."""

from __future__ import annotations

import errno
import os
import pickle

import pytest

import qvvhdx
from conftest import MiB, digest, pattern


@pytest.fixture
def base(tmp_path):
    path = tmp_path / "base.vhdx"
    qvvhdx.create(path, 4 * MiB, block_size=MiB)
    with qvvhdx.open(path, "r+") as disk:
        disk.write(pattern(MiB, 1))
    return path


@pytest.mark.parametrize("name,kinds,code,message", [
    ("missing", (qvvhdx.DiskNotFoundError, FileNotFoundError), -2,
     "Cannot open disk's file in read-only mode"),
    ("text", (qvvhdx.CorruptDiskError,), -1392, "File size is unaligned or zero"),
    ("zeros", (qvvhdx.CorruptDiskError,), -1392, None),
    ("folder", (qvvhdx.QvVhdxError,), None, None),
])
def test_opening_what_is_no_disk(tmp_path, name, kinds, code, message) -> None:
    (tmp_path / "text").write_text("not a disk\n")
    (tmp_path / "zeros").write_bytes(bytes(2 * MiB))
    (tmp_path / "folder").mkdir()
    before = _folder_state_files(tmp_path)
    with pytest.raises(kinds) as raised:
        qvvhdx.open(tmp_path / name)
    error = raised.value
    assert error.filename == str(tmp_path / name)
    if code is not None:
        assert error.code == code
    assert error.messages, "the library's lines travel with the exception"
    if message:
        assert error.messages[0].startswith(message)
        assert message in str(error)
    assert _folder_state_files(tmp_path) == before


def _folder_state_files(folder):
    return {name: digest(folder / name) for name in sorted(os.listdir(folder))
            if (folder / name).is_file()}


def test_a_held_disk_is_refused_to_every_other_opener(base) -> None:
    with qvvhdx.open(base, "r+"):
        for mode in ("r", "r+"):
            with pytest.raises(qvvhdx.DiskInUseError) as raised:
                qvvhdx.open(base, mode)
            assert isinstance(raised.value, PermissionError)
            assert raised.value.code == -32 and raised.value.system_error == 32
            assert raised.value.errno == errno.EBUSY
            assert raised.value.messages[0].startswith("Cannot open disk's file in read-")
        # Without the locks a reader gets in, and reads what the file holds.
        with qvvhdx.open(base, share=True) as disk:
            assert disk.read(MiB) == pattern(MiB, 1)
    with qvvhdx.open(base):
        with pytest.raises(qvvhdx.DiskInUseError):
            qvvhdx.open(base, "r+")
        # Readers share.
        qvvhdx.open(base).close()


@pytest.mark.parametrize("call,exception", [
    (lambda p: qvvhdx.open(p, "w"), ValueError),
    (lambda p: qvvhdx.open(p, "a"), ValueError),
    (lambda p: qvvhdx.open(p, "rw"), ValueError),
    (lambda p: qvvhdx.open(p, "r+", share=True), ValueError),
    (lambda p: qvvhdx.create(p, -1), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB, block_size=-MiB), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB, block_size=3 * MiB), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB, logical_sector_size=-512), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB + 1), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB, kind="sparse"), ValueError),
    (lambda p: qvvhdx.create(p, 4 * MiB, parent=p), ValueError),
    (lambda p: qvvhdx.create(p), TypeError),
    (lambda p: qvvhdx.create(p, 4.0 * MiB), TypeError),
])
def test_wrong_arguments_change_nothing(base, call, exception) -> None:
    before = digest(base)
    with pytest.raises(exception):
        call(base)
    assert digest(base) == before


@pytest.mark.parametrize("call", [
    lambda d: d.trim(-512, 512), lambda d: d.trim(0, -512), lambda d: list(d.extents(-512)),
    lambda d: list(d.extents(0, -1)),
])
def test_negative_ranges_are_refused_before_the_library(base, call) -> None:
    before = digest(base)
    with qvvhdx.open(base, "r+") as disk:
        with pytest.raises(ValueError, match="must not be negative"):
            call(disk)
    assert digest(base) == before


@pytest.mark.parametrize("call,message", [
    (lambda d: d.trim(100, 512), "IO offset 0x64 is unaligned"),
    (lambda d: d.trim(0, 700), "IO length 700 is unaligned"),
    (lambda d: d.trim(4 * MiB, 512), None),
    (lambda d: list(d.extents(4 * MiB + 512, 512)), None),
])
def test_the_librarys_refusals_carry_its_message(base, call, message) -> None:
    before = digest(base)
    with qvvhdx.open(base, "r+") as disk:
        with pytest.raises(qvvhdx.InvalidParameterError) as raised:
            call(disk)
        assert isinstance(raised.value, ValueError) and raised.value.code == -87
        assert raised.value.messages
        if message:
            assert raised.value.messages[0] == message
    assert digest(base) == before


def test_the_library_refuses_a_size_below_its_minimum_and_no_file_is_left(tmp_path) -> None:
    path = tmp_path / "small.vhdx"
    with pytest.raises(qvvhdx.InvalidParameterError) as raised:
        qvvhdx.create(path, MiB)
    assert raised.value.messages[0].startswith("Minimum Virtual Disk Size")
    assert not path.exists()


def test_a_child_whose_parent_is_gone_or_changed(tmp_path, base) -> None:
    child = tmp_path / "child.vhdx"
    qvvhdx.create(child, parent=base)
    moved = tmp_path / "moved.vhdx"
    base.rename(moved)
    with pytest.raises(qvvhdx.DiskNotFoundError) as raised:
        qvvhdx.open(child)
    assert raised.value.messages[0].startswith("Cannot find the parent disk")
    assert str(base) in raised.value.messages[0]
    moved.rename(base)
    qvvhdx.open(child).close()
    # A child made over its own parent is refused, and the parent kept.
    before = digest(base)
    with pytest.raises(qvvhdx.DiskInUseError):
        qvvhdx.create(base, parent=base)
    assert digest(base) == before
    # Writing the parent gives it a new identity: the child is refused.
    with qvvhdx.open(base, "r+") as disk:
        disk.write(b"changed")
    before = digest(child)
    with pytest.raises(qvvhdx.ParentMismatchError) as raised:
        qvvhdx.open(child)
    assert raised.value.code == -16777209
    assert digest(child) == before
    # A new child of a missing parent is refused and leaves no file.
    with pytest.raises(qvvhdx.DiskNotFoundError):
        qvvhdx.create(tmp_path / "orphan.vhdx", parent=tmp_path / "none.vhdx")
    assert not (tmp_path / "orphan.vhdx").exists()


def test_an_error_survives_pickling(tmp_path) -> None:
    with pytest.raises(qvvhdx.QvVhdxError) as raised:
        qvvhdx.open(tmp_path / "missing.vhdx")
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is type(raised.value)
    assert (copy.code, copy.messages, copy.filename, str(copy)) == \
        (raised.value.code, raised.value.messages, raised.value.filename, str(raised.value))


def test_the_librarys_warnings_reach_the_logger_and_nothing_else(base, caplog) -> None:
    import logging
    import subprocess
    import sys
    with caplog.at_level(logging.WARNING, logger="qvvhdx"):
        qvvhdx.open(base, share=True).close()
    assert any(record.name == "qvvhdx" and record.levelno == logging.WARNING and
               record.getMessage().startswith("Opened without locks") for record in caplog.records)
    # A program that configures no logging hears nothing of them.
    run = subprocess.run([sys.executable, "-c", "import sys, qvvhdx; "
                          "qvvhdx.open(sys.argv[1], share=True).close()", str(base)],
                         capture_output=True, timeout=60)
    assert (run.returncode, run.stderr) == (0, b"")
