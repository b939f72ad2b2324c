"""The README's Python example runs as shown and makes what it says."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def _example() -> str:
    section = README.read_text().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"Then:\n\n((?:    .*\n|\n)+)", section)
    assert block, "the README's Python section has no example after 'Then:'"
    return textwrap.dedent(block.group(1))


def test_the_readme_example_runs(tmp_path, tool) -> None:
    (tmp_path / "example.py").write_text(_example())
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    lines = run.stdout.decode().splitlines()
    assert lines[0] == f"differencing {64 << 20} {tmp_path / 'disk.vhdx'}"
    assert lines[1] == "[Extent(offset=0, length=33554432, kind='data', depth=1)]"
    tool("convert", "-O", "raw", "child.vhdx", "tool.img", cwd=tmp_path)
    image = (tmp_path / "child.img").read_bytes()
    assert image == (tmp_path / "tool.img").read_bytes()
    assert image[1 << 20:(1 << 20) + 11] == b"Hello, VHDX"
