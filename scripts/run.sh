#!/usr/bin/env bash
# The main job: builds qvvhdx and, in a fresh folder, makes a dynamic disk,
# writes to it, makes a child of it, writes to the child, and shows the
# child's info and map. (The tests run the same steps: ctest -R tool_main_job.)
# Run as root on a fresh Debian machine, it first installs the build tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}/main

# pkgconf for the README's pkg-config build of the example; libfuse3-dev
# and fuse3 for the tool's mount command; nbdkit and its plugin header so
# that the build makes the nbdkit plugin and filter too, and libcurl's header
# for the filter's parents by URL.
packages=(cmake ninja-build g++ pkgconf libfuse3-dev fuse3 nbdkit nbdkit-plugin-dev libcurl4-openssl-dev)
. "$root/scripts/install_missing.sh"
install_missing "${packages[@]}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVVHDX_TESTS=OFF \
  -DQVVHDX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
qvvhdx=$build/bin/qvvhdx
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
run() { echo "\$ qvvhdx $*"; "$qvvhdx" "$@"; }
run create -s 1G disk.vhdx
echo '$ echo "Hello, VHDX" | qvvhdx write disk.vhdx --offset 1M'
echo "Hello, VHDX" | "$qvvhdx" write disk.vhdx --offset 1M
run create --parent disk.vhdx child.vhdx
echo '$ echo "Hello, child" | qvvhdx write child.vhdx --offset 512M'
echo "Hello, child" | "$qvvhdx" write child.vhdx --offset 512M
run info child.vhdx
run map child.vhdx
run read child.vhdx --offset 1M --length 12
echo
