#!/usr/bin/python3
"""The Python package's read figure: a 1 GiB dynamic disk read whole through
``Disk.readinto`` in 1 MiB pieces, against ``qvvhdx read`` of the same disk
(to /dev/null), in MiB/s.

Usage: bench/python_read.py --tool PATH [--dir DIR] [--size-mib N] [--reps N] [--cold]

The package and the library come from the environment (scripts/bench.sh
sets PYTHONPATH to python/ and QVVHDX_LIBRARY to the library it built). The
Python side is timed in the process from the open to the close, the tool as
a whole process. Both sides' files are read into the page cache before each
run, so that the figure is the cost of each side's calls; with --cold (as
root) the cache is dropped before every timed run instead. One uncounted
pair first, then REPS runs per side, the order turning each run; the
figure is the ratio of the medians.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import qvvhdx

MiB = 1 << 20
GOAL = 0.9


def make_disk(path: Path, size: int) -> None:
    """A dynamic disk with data in every block (no page of zeros)."""
    qvvhdx.create(path, size)
    piece = bytearray(os.urandom(MiB))
    with qvvhdx.open(path, "r+") as disk:
        for at in range(0, size, MiB):
            piece[:8] = at.to_bytes(8, "little")
            disk.write(piece)


def read_python(path: Path) -> int:
    buffer = bytearray(MiB)
    total = 0
    with qvvhdx.open(path) as disk:
        while True:
            got = disk.readinto(buffer)
            if not got:
                break
            total += got
    return total


def read_tool(tool: str, path: Path, length: str = "") -> None:
    extra = ["--length", length] if length else []
    subprocess.run([tool, "read", str(path), "-o", os.devnull, *extra], check=True)


def tool_start(tool: str, path: Path, reps: int) -> float:
    """Seconds the tool takes for a one-sector read: its start, the open
    and the close, which its figure carries and the package's does not."""
    times = []
    for _ in range(reps + 1):
        start = time.perf_counter()
        read_tool(tool, path, "512")
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def prepare(path: Path, cold: bool) -> None:
    if cold:
        os.sync()
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
    else:
        with open(path, "rb") as file:
            while file.read(16 * MiB):
                pass


def same_bytes(tool: str, path: Path) -> bool:
    """Whether the package and the tool read the same disk."""
    theirs = hashlib.sha256(subprocess.run([tool, "read", str(path)], check=True,
                                           stdout=subprocess.PIPE).stdout).digest()
    ours = hashlib.sha256()
    with qvvhdx.open(path) as disk:
        ours.update(disk.read())
    return ours.digest() == theirs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the qvvhdx tool")
    parser.add_argument("--dir", default=".", help="folder for the disk")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--cold", action="store_true",
                        help="drop the page cache before every timed run (root)")
    parser.add_argument("--keep", action="store_true", help="keep the disk")
    args = parser.parse_args()

    size = args.size_mib * MiB
    path = Path(args.dir) / f"python-read-{os.getpid()}.vhdx"
    make_disk(path, size)
    try:
        if not same_bytes(args.tool, path):
            print("python: the package and the tool read different bytes", file=sys.stderr)
            return 1
        ours: list[float] = []
        theirs: list[float] = []
        for run in range(args.reps + 1):
            sides = [("ours", lambda: read_python(path)), ("tool", lambda: read_tool(args.tool, path))]
            if run % 2:
                sides.reverse()
            for side, read in sides:
                prepare(path, args.cold)
                start = time.perf_counter()
                result = read()
                rate = size / MiB / (time.perf_counter() - start)
                if side == "ours" and result != size:
                    print(f"python: read {result} of {size} bytes", file=sys.stderr)
                    return 1
                if run:  # the first pair is not counted
                    (ours if side == "ours" else theirs).append(rate)
        start_cost = tool_start(args.tool, path, args.reps)
    finally:
        if not args.keep:
            path.unlink()

    ratio = statistics.median(ours) / statistics.median(theirs)
    cache = "dropped before every run" if args.cold else "both files cached"
    name = f"readinto 1 MiB, {args.size_mib} MiB dynamic, vs `qvvhdx read`"
    print(f"\n{'section':<13} {'measurement':<46} {'qvvhdx':>11} {'reference':>11} "
          f"{'unit':<10} {'ratio':>6} {'goal':>5}")
    print(f"{'python':<13} {name:<46} {statistics.median(ours):>11.2f} "
          f"{statistics.median(theirs):>11.2f} {'MiB/s':<10} {ratio:>6.3f} {GOAL:>5.2f} "
          f"{'met' if ratio >= GOAL else 'MISSED'}")
    tool_seconds = size / MiB / statistics.median(theirs)
    print(f"  the tool's start, open and close (a 512-byte read): {start_cost * 1000:.2f} ms of "
          f"its {tool_seconds * 1000:.2f} ms; without it the ratio is "
          f"{ratio * (tool_seconds - start_cost) / tool_seconds:.3f}")
    print(f"  page cache: {cache}; Python {sys.version.split()[0]}, "
          f"library {qvvhdx.library_path}")
    print(f"  every run (qvvhdx; reference): {' '.join(f'{v:.2f}' for v in ours)}; "
          f"{' '.join(f'{v:.2f}' for v in theirs)} MiB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
