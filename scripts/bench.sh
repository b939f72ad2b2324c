#!/usr/bin/env bash
# Builds the disk I/O benchmark (Release) in build/bench and runs it; its test
# files go there too (about 4 GiB while it runs). Arguments go to the program,
# e.g. --reps 5 or --size-mib 512. Run as root to drop the page cache between
# runs; otherwise both sides are measured equally warm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}/bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVVHDX_BENCH=ON \
  -DQVVHDX_TESTS=OFF -DQVVHDX_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target qvvhdx_io_bench >/dev/null
"$build/bench/qvvhdx_io_bench" --dir "$build" "$@"
