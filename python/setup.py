"""Packs the qvvhdx shared library into the package.

The library is taken from QVVHDX_LIBRARY when that is set, else from the
project's build folders (build/main, then build/release, beside this
folder). The wheel is then tied to the platform, not to a Python version:
the package reaches the library through ctypes and has no compiled part.
"""

import os
import shutil
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 keeps it in the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
if sys.platform == "win32":
    LIBRARY_NAME = "qvvhdx.dll"
else:
    LIBRARY_NAME = "libqvvhdx.so"


def find_library() -> Path:
    named = os.environ.get("QVVHDX_LIBRARY")
    candidates = [Path(named)] if named else [
        HERE.parent / "build" / folder / ("bin" if sys.platform == "win32" else "lib") / LIBRARY_NAME
        for folder in ("main", "release")
    ]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise SystemExit(
        "qvvhdx: the library to pack was not found (looked at "
        + ", ".join(str(c) for c in candidates)
        + "); build it first (scripts/run.sh) or set QVVHDX_LIBRARY to its path")


class BuildWithLibrary(build_py):
    """Copies the library beside the package's modules."""

    def run(self) -> None:
        super().run()
        target = Path(self.build_lib) / "qvvhdx" / LIBRARY_NAME
        target.parent.mkdir(parents=True, exist_ok=True)
        # The file itself, not the symbolic link the build folder holds.
        shutil.copyfile(find_library().resolve(), target)
        target.chmod(0o755)


class WithLibrary(Distribution):
    """Installs into the platform's library folder, as the shared library
    requires."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for any Python 3 on this platform."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(distclass=WithLibrary,
      cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel})
