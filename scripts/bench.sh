#!/usr/bin/env bash
# Builds the benchmark and the qvvhdx tool (Release) and runs every speed
# measurement in one go, printing the table of ratios.
#
#   scripts/bench.sh [PROGRAM OPTIONS]     e.g. --reps 3, --sections io,create
#
# QV_BUILD_DIR   build folder (default: build/bench under the source tree)
# QV_BENCH_DIR   folder for the test files (default: the build folder); it
#                needs about 20 GiB free while the create section runs
#                (a 16 GiB fixed disk with its space reserved), about 7 GiB
#                for the others
# QV_BENCH_PYTHON 1 (default): the Python package's read figure
#                (bench/python_read.py, needs /usr/bin/python3) follows the
#                program's sections; 0 leaves it out; only runs it alone
# Run as root to drop the page cache before every timed run; otherwise both
# sides are measured equally warm. Needs qemu-img and qemu-io (qemu-utils); the export
# figures (bench/export_bench.sh) also fio, nbdkit, qemu-nbd, nbdfuse and
# e2fsprogs, installed here when missing; the compact section also mkfs.ext4,
# debugfs and dumpe2fs (e2fsprogs) and nbdkit.
#
# QV_BENCH_EXPORT=0         leave the export figures out
# QV_BENCH_EXPORT_REPS=N    runs per side of each export figure (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${QV_BENCH_EXPORT:-1}" != 0 ]; then
  # shellcheck source=scripts/install_missing.sh
  source "$root/scripts/install_missing.sh"
  install_missing fio qemu-utils nbdkit nbdkit-plugin-dev libnbd-bin fuse3 e2fsprogs
fi
build=${QV_BUILD_DIR:-$root/build/bench}
files=${QV_BENCH_DIR:-$build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVVHDX_BENCH=ON \
  -DQVVHDX_TESTS=OFF -DQVVHDX_EXAMPLES=OFF -DQVVHDX_WERROR=ON >/dev/null
# The default target: the library, the benchmark and, where it exists, the tool.
cmake --build "$build" >/dev/null
tool_args=()
if [ -x "$build/bin/qvvhdx" ]; then
  tool_args=(--tool "$build/bin/qvvhdx")
fi
if [ -f "$build/nbdkit/nbdkit-qvvhdx-plugin.so" ]; then
  tool_args+=(--plugin "$build/nbdkit/nbdkit-qvvhdx-plugin.so")
fi
mkdir -p "$files"
python_bench=${QV_BENCH_PYTHON:-1}
if [ "$python_bench" != only ]; then
  "$build/bench/qvvhdx_bench" --dir "$files" "${tool_args[@]}" "$@"
  # The export (fio through our nbdkit plugin and qemu-nbd), convert on the
  # files' own file system and the space of a new ext4: needs fio, nbdkit,
  # qemu-nbd, nbdfuse (fuse3) and mkfs.ext4. QV_BENCH_EXPORT=0 leaves it out.
  plugin="$build/nbdkit/nbdkit-qvvhdx-plugin.so"
  if [ "${QV_BENCH_EXPORT:-1}" != 0 ] && [ -x "$build/bin/qvvhdx" ] && [ -f "$plugin" ]; then
    bash "$root/bench/export_bench.sh" "$build/bin/qvvhdx" "$plugin" "$files" "${QV_BENCH_EXPORT_REPS:-5}"
  fi
fi
if [ "$python_bench" != 0 ]; then
  PYTHONPATH="$root/python" QVVHDX_LIBRARY="$build/lib/libqvvhdx.so" \
    /usr/bin/python3 "$root/bench/python_read.py" --tool "$build/bin/qvvhdx" --dir "$files"
fi
