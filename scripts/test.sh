#!/usr/bin/env bash
# Builds qvvhdx and runs every test: a Linux Release build, a Linux build with
# AddressSanitizer and UndefinedBehaviorSanitizer (leak checker on), the
# concurrency test under ThreadSanitizer, each fuzz harness for a bounded
# time (QV_FUZZ_SECONDS, default 60; 0 skips them), and the Windows build
# (mingw-w64) under wine. Run as root on a fresh Debian machine, it first
# installs what is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
jobs=$(nproc)

packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev
          g++-mingw-w64-x86-64-posix wine64 qemu-utils libvhdi-utils
          clang libclang-rt-dev pkgconf nbdkit nbdkit-plugin-dev libcurl4-openssl-dev libnbd-bin libnbd-dev fuse3
          libfuse3-dev e2fsprogs nginx-light bc
          python3 python3-venv python3-pip python3-setuptools python3-wheel python3-pytest
          python3-mypy)
. "$root/scripts/install_missing.sh"
install_missing "${packages[@]}"

# Under CI the independent checkers (qemu-img, vhdiinfo) must be present.
if [ "${CI:-}" = "true" ]; then
  export QV_REQUIRE_PEERS=1
fi

suite() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja -DQVVHDX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  echo "== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

# The tests make their temporary folders inside one folder of this run, so
# that what they leave behind is told apart from what runs of other checkouts
# on the same machine have mounted. Nothing may be left mounted under it, nor
# a vhdimount serving it; the folder goes once nothing is.
run_tmp=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/qvvhdx-run.XXXXXX")" && pwd -P)
export TMPDIR=$run_tmp
left_behind() {
  local mounts daemons
  mounts=$(awk -v dir="$run_tmp/" 'index($5, dir) == 1 { print "  mounted: " $5 }' /proc/self/mountinfo)
  daemons=$(ps -eo pid=,args= | grep -F -- "$run_tmp/" | grep -w vhdimount | sed 's/^/  running: /' || true)
  if [ -n "$mounts$daemons" ]; then
    printf 'left behind by the tests under %s:\n%s\n%s\n' "$run_tmp" "$mounts" "$daemons"
    return 1
  fi
  rm -rf --one-file-system "$run_tmp"
}
trap 'left_behind || exit 1' EXIT

mkdir -p "$build"

suite "Linux Release" "$build/release" -DCMAKE_BUILD_TYPE=Release

# The Python package, installed as the README says (offline, into a virtual
# environment over the system's packages) with the Release build's library,
# its type check, and its tests, which check it against that build's tool and
# qemu-img.
echo "== Python package: install and tests"
rm -rf "$build/python-venv"
/usr/bin/python3 -m venv --system-site-packages "$build/python-venv"
QVVHDX_LIBRARY="$build/release/lib/libqvvhdx.so" "$build/python-venv/bin/pip" install -q \
  --no-build-isolation --no-index --no-deps "$root/python"
(cd "$root/python" && /usr/bin/python3 -m mypy --strict --no-incremental qvvhdx)
(cd "$build" && QVVHDX_TOOL="$build/release/bin/qvvhdx" \
  "$build/python-venv/bin/python" -m pytest -p no:cacheprovider -q \
    --basetemp="$build/python-tmp" "$root/python/tests")

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite "Linux ASan+UBSan" "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DQVVHDX_SANITIZE=ON

# The concurrency test under ThreadSanitizer: only that test is built for it
# and run.
echo "== Linux TSan: configure and build"
tsan_flags=-fsanitize=thread
cmake -S "$root" -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVVHDX_WERROR=ON \
  -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$tsan_flags" -DCMAKE_SHARED_LINKER_FLAGS="$tsan_flags" \
  -DQVVHDX_TOOLS=OFF -DQVVHDX_EXAMPLES=OFF >"$build/tsan.configure.log" 2>&1 ||
  { cat "$build/tsan.configure.log"; exit 1; }
cmake --build "$build/tsan" -j "$jobs" --target qvvhdx_tests
echo "== Linux TSan: tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "$build/tsan/tests/qvvhdx_tests" --gtest_filter='Concurrency.*:Concurrency/*'

# The fuzz harnesses (clang, libFuzzer), all at once, each for
# QV_FUZZ_SECONDS on the seeds that qvfuzz_seeds makes plus the corpus that
# earlier runs left in the build folder. Findings land in $build/fuzz/findings.
fuzz_seconds=${QV_FUZZ_SECONDS:-60}
# -DQVVHDX_FUZZ=ON alone (the tests on as well) configures.
echo "== fuzz with the tests: configure"
CC=clang CXX=clang++ cmake -S "$root" -B "$build/fuzz-and-tests" -G Ninja -DQVVHDX_FUZZ=ON \
  >"$build/fuzz-and-tests.configure.log" 2>&1 || { cat "$build/fuzz-and-tests.configure.log"; exit 1; }
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz: configure and build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVVHDX_WERROR=ON \
    -DQVVHDX_FUZZ=ON -DQVVHDX_TESTS=OFF -DQVVHDX_TOOLS=OFF -DQVVHDX_EXAMPLES=OFF \
    >"$build/fuzz.configure.log" 2>&1 || { cat "$build/fuzz.configure.log"; exit 1; }
  cmake --build "$build/fuzz" -j "$jobs"
  rm -rf "$build/fuzz/seeds"
  "$build/fuzz/fuzz/qvfuzz_seeds" "$build/fuzz/seeds"
  echo "== fuzz: each harness for $fuzz_seconds s"
  harnesses=(open metadata parent_locator log_check replay plugin_item aligner child_writes storage)
  mkdir -p "$build/fuzz/findings"
  pids=()
  for harness in "${harnesses[@]}"; do
    mkdir -p "$build/fuzz/corpus/$harness"
    "$build/fuzz/fuzz/qvfuzz_$harness" -max_total_time="$fuzz_seconds" -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz/findings/$harness-" \
      "$build/fuzz/corpus/$harness" "$build/fuzz/seeds/$harness" \
      >"$build/fuzz/$harness.log" 2>&1 &
    pids+=($!)
  done
  fuzz_failed=0
  for i in "${!harnesses[@]}"; do
    harness=${harnesses[$i]}
    if wait "${pids[$i]}"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$build/fuzz/$harness.log")
      echo "fuzz $harness: ${runs:-?} executions, clean"
    else
      echo "fuzz $harness: FAILED (log $build/fuzz/$harness.log)"
      tail -n 40 "$build/fuzz/$harness.log"
      fuzz_failed=1
    fi
  done
  [ "$fuzz_failed" -eq 0 ] || exit 1
fi

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
# Make a new prefix once, before the tests start wine side by side.
{ wine wineboot --init && wineserver -w; } >/dev/null 2>&1 || true
suite "Windows (mingw-w64, wine)" "$build/windows" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"

# The README's commands after its set-up command: the main job builds into
# build/main, which installs, and the example builds against the installed
# tree (into a prefix of the build folder instead of /usr/local).
echo "== README: set-up, install, example"
QV_BUILD_DIR="$build" bash "$root/scripts/run.sh" >"$build/readme-run.log" 2>&1 ||
  { cat "$build/readme-run.log"; exit 1; }
rm -rf "$build/readme-prefix" "$build/readme-example"
cmake --install "$build/main" --prefix "$build/readme-prefix" >/dev/null
cmake -S "$root/examples" -B "$build/readme-example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$build/readme-prefix" >/dev/null
cmake --build "$build/readme-example" >/dev/null
"$build/readme-prefix/bin/qvvhdx" --version

echo "== no mount and no vhdimount left under $run_tmp"
trap - EXIT
left_behind
echo "== all test suites passed"
