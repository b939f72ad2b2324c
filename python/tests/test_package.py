"""The package as it is installed: the library it carries, its version, and
a wheel that brings the library along."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

import qvvhdx
from qvvhdx import _library

SOURCE = Path(__file__).resolve().parents[1]
HEADER = SOURCE.parent / "include" / "qvvhdx.h"


def test_the_version_is_the_librarys() -> None:
    header = re.search(r'#define QVVHDX_VERSION "([^"]+)"', HEADER.read_text())
    assert header, HEADER
    assert qvvhdx.__version__ == header.group(1) == metadata.version("qvvhdx")


@pytest.mark.skipif(bool(os.environ.get(_library.LIBRARY_ENV)),
                    reason=f"{_library.LIBRARY_ENV} names the library to load")
def test_the_installed_package_loads_the_library_it_carries() -> None:
    package = Path(qvvhdx.__file__).resolve().parent
    assert Path(qvvhdx.library_path).resolve() == package / _library.LIBRARY_NAME
    assert (package / "py.typed").exists()


def test_a_wheel_carries_the_library_and_works_on_its_own(tmp_path) -> None:
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build", "dist", "*.egg-info", "__pycache__", "tests"))
    library = Path(qvvhdx.library_path).resolve()
    env = dict(os.environ, QVVHDX_LIBRARY=str(library))
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "-q", "-w", str(tmp_path / "dist"), str(source)],
        capture_output=True, env=env, timeout=300)
    assert built.returncode == 0, built.stderr.decode()
    wheels = list((tmp_path / "dist").glob("qvvhdx-*.whl"))
    assert len(wheels) == 1
    assert re.fullmatch(rf"qvvhdx-{re.escape(qvvhdx.__version__)}-py3-none-\w+\.whl",
                        wheels[0].name), wheels[0].name
    with zipfile.ZipFile(wheels[0]) as wheel:
        assert wheel.read(f"qvvhdx/{_library.LIBRARY_NAME}") == library.read_bytes()
        wheel.extractall(tmp_path / "site")

    # The unpacked wheel alone, without the variable and away from the
    # source, creates and reads a disk.
    env.pop("QVVHDX_LIBRARY")
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import qvvhdx; "
              "qvvhdx.create('disk.vhdx', 4 << 20); d = qvvhdx.open('disk.vhdx'); "
              "print(qvvhdx.library_path); print(d.size)")
    run = subprocess.run([sys.executable, "-I", "-c", script, str(tmp_path / "site")],
                         capture_output=True, env=env, cwd=tmp_path, timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    loaded, size = run.stdout.decode().split()
    assert Path(loaded).resolve() == (tmp_path / "site" / "qvvhdx" / _library.LIBRARY_NAME)
    assert size == str(4 << 20)
