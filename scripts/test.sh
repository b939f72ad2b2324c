#!/usr/bin/env bash
# Builds qvvhdx and runs every test: a Linux Release build, a Linux build with
# AddressSanitizer and UndefinedBehaviorSanitizer (leak checker on), and the
# Windows build (mingw-w64) under wine. Run as root on a fresh Debian machine,
# it first installs what is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
jobs=$(nproc)

packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev
          g++-mingw-w64-x86-64-posix wine64 qemu-utils libvhdi-utils)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    exit 1
  fi
fi

# Under CI the independent checkers (qemu-img, vhdiinfo) must be present.
if [ "${CI:-}" = "true" ]; then
  export QV_REQUIRE_PEERS=1
fi

suite() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  echo "== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

mkdir -p "$build"

suite "Linux Release" "$build/release" -DCMAKE_BUILD_TYPE=Release

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite "Linux ASan+UBSan" "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DQVVHDX_SANITIZE=ON

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
suite "Windows (mingw-w64, wine)" "$build/windows" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"

echo "== all test suites passed"
