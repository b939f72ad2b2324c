#!/usr/bin/env bash
# The main job: builds qvvhdx and, in a fresh folder, makes a dynamic disk,
# writes to it, makes a child of it, writes to the child, and shows the
# child's info and map. (The tests run the same steps: ctest -R tool_main_job.)
# Run as root on a fresh Debian machine, it first installs the build tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}/main

packages=(cmake ninja-build g++)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    exit 1
  fi
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVVHDX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
qvvhdx=$build/tools/qvvhdx/qvvhdx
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
