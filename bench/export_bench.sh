#!/usr/bin/env bash
# The figures of the export, of convert on the machine's disk and of the host
# space of a new file system, each beside the independent tool's on the same
# file in the same run (scripts/bench.sh runs it after qvvhdx_bench):
#
# - fio's nbd engine, one job, queue depth 32, against our nbdkit plugin
#   (under `nbdkit --threads 32`: as many as the queue's depth, as README.md
#   tells users) and against qemu-nbd serving the same 2 GiB dynamic disk
#   (32 MiB blocks, all allocated): random 4 KiB reads with the page cache
#   dropped before the run and with the file wholly cached, random 4 KiB
#   writes into the allocated blocks, sequential 1 MiB reads (cache dropped);
# - `qvvhdx convert` against `qemu-img convert`, a 2 GiB raw image with data
#   in every other 2 MiB to a dynamic VHDX and that VHDX back to raw, cache
#   dropped before and a sync included in every run, with the outputs'
#   allocated sizes (du);
# - an empty ext4 made (mkfs.ext4 through nbdfuse) in a new 4 GiB dynamic
#   disk of ours and of qemu-img's, served by our plugin and by qemu-nbd: the
#   host files' allocated sizes.
#
# - input from a pipe: `cat raw | qvvhdx convert - out.vhdx` against
#   `qvvhdx convert raw out.vhdx`, and `cat raw | qvvhdx write` against
#   `qvvhdx write -i raw` into a new 2 GiB dynamic disk, cache dropped and
#   a sync included; and the device's floors measured in the same run;
#
#   bench/export_bench.sh TOOL PLUGIN DIR [REPS]
#
# QV_EXPORT_BENCH_ROWS=export runs only the export rows, =convert only the
# convert, pipe and floor rows.
#
# Ratios are ours / theirs as rates (above 1 is faster; for sizes theirs /
# ours, so above 1 is smaller). Each figure is the median of REPS runs per
# side (default 5), the sides taking turns. The cache is dropped only as root;
# otherwise the "dropped" rows say "warm".
set -euo pipefail
tool=$1 plugin=$2 dir=$3 reps=${4:-5}
rows=${QV_EXPORT_BENCH_ROWS:-all}
for program in fio qemu-img qemu-nbd nbdkit nbdfuse mkfs.ext4 python3; do
  command -v "$program" >/dev/null || { echo "export bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d "$dir/export.XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

can_drop=0
if [ "$(id -u)" = 0 ] && sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then can_drop=1; fi
drop() { sync; if [ $can_drop = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi; }
dropped=$([ $can_drop = 1 ] && echo "cache dropped" || echo "warm (cache not droppable)")

median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
row() {  # section, measurement, ours, theirs, unit, ratio, goal
  printf '%-8s %-52s %12s %12s %-8s %6s  goal %s\n' "$@"
}

# ---- servers -------------------------------------------------------------
sock="$work/nbd.sock"
serve() {  # ours|theirs FILE
  rm -f "$sock"
  if [ "$1" = ours ]; then
    # nbdkit serves at most --threads requests at once (16 by default); the
    # README tells users to give it the client's queue depth, 32 here.
    nbdkit -f --threads 32 -U "$sock" "$plugin" file="$2" &
  else
    qemu-nbd -f vhdx -t -k "$sock" "$2" &
  fi
  servers=("$!")
  for _ in $(seq 100); do [ -S "$sock" ] && return; sleep 0.05; done
  echo "export bench: the $1 server did not start" >&2; exit 1
}
stop() { kill "${servers[0]}"; wait "${servers[0]}" 2>/dev/null || true; servers=(); }

fio_rate() {  # rw bs: the IOPS (or MiB/s for bs=1m) of one 8-second run
  local out
  out=$(fio --name=x --ioengine=nbd --uri="nbd+unix:///?socket=$sock" --rw="$1" --bs="$2" \
    --iodepth=32 --numjobs=1 --size=2g --runtime=8 --time_based --output-format=json | sed -n '/^{/,$p')
  python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; s=j["read"] if j["read"]["io_bytes"] else j["write"]; print(s["iops"] if sys.argv[1]!="1m" else s["bw"]/1024)' "$2" <<<"$out"
}

# ---- the files -----------------------------------------------------------
raw="$work/data.raw"
python3 - "$raw" <<'EOF'
import os, sys
size = 2 << 30
with open(sys.argv[1], "wb") as f:
    f.truncate(size)
    piece = os.urandom(2 << 20)
    for at in range(0, size, 4 << 20):
        f.seek(at)
        f.write(piece)
EOF
full="$work/full.raw"
python3 - "$full" <<'EOF'
import os, sys
with open(sys.argv[1], "wb") as f:
    piece = os.urandom(32 << 20)
    for _ in range(64):
        f.write(piece)
EOF
served="$work/served.vhdx"
"$tool" convert "$full" "$served"
rm -f "$full"

echo "export figures: $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), files in $dir"

# ---- the export ----------------------------------------------------------
export_figure() {  # name rw bs mode(dropped|warm) goal unit
  [ "$rows" = convert ] && return
  local ours=() theirs=()
  for rep in $(seq "$reps"); do
    for side in $([ $((rep % 2)) = 1 ] && echo "ours theirs" || echo "theirs ours"); do
      if [ "$4" = warm ]; then cat "$served" >/dev/null; else drop; fi
      serve "$side" "$served"
      local rate
      rate=$(fio_rate "$2" "$3")
      stop
      if [ "$side" = ours ]; then ours+=("$rate"); else theirs+=("$rate"); fi
    done
  done
  local o t
  o=$(median "${ours[@]}")
  t=$(median "${theirs[@]}")
  row export "$1" "$(printf %.0f "$o")" "$(printf %.0f "$t")" "$6" "$(ratio "$o" "$t")" "$5"
  echo "         runs: ours ${ours[*]}; qemu-nbd ${theirs[*]}"
}
export_figure "random 4 KiB reads, QD 32, $dropped" randread 4k dropped 1.5 IOPS
export_figure "random 4 KiB reads, QD 32, cache warm" randread 4k warm 1.5 IOPS
export_figure "random 4 KiB writes into allocated blocks, QD 32" randwrite 4k dropped 1.5 IOPS
export_figure "sequential 1 MiB reads, QD 32, $dropped" read 1m dropped 1.0 MiB/s
[ "$rows" = export ] && exit 0

# ---- convert on this file system ----------------------------------------
timed() {  # seconds of the command and a sync after it
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  sync
  end=$(date +%s.%N)
  python3 -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$start" "$end"
}
convert_figure() {  # name input ours-output theirs-output ours-args... -- theirs-args...
  local name=$1 ours_out=$2 theirs_out=$3
  shift 3
  local ours_args=() theirs_args=()
  while [ "$1" != -- ]; do ours_args+=("$1"); shift; done
  shift
  theirs_args=("$@")
  local ours=() theirs=()
  for rep in $(seq "$reps"); do
    for side in $([ $((rep % 2)) = 1 ] && echo "ours theirs" || echo "theirs ours"); do
      rm -f "$ours_out" "$theirs_out"
      drop
      if [ "$side" = ours ]; then
        ours+=("$(timed "$tool" convert "${ours_args[@]}" "$ours_out")")
      else
        theirs+=("$(timed qemu-img convert "${theirs_args[@]}" "$theirs_out")")
      fi
    done
  done
  # Both outputs again, kept for the sizes and the comparison.
  "$tool" convert "${ours_args[@]}" "$ours_out"
  qemu-img convert "${theirs_args[@]}" "$theirs_out"
  local o t
  o=$(median "${ours[@]}")
  t=$(median "${theirs[@]}")
  row convert "$name, $dropped" "$(printf %.3f "$o")" "$(printf %.3f "$t")" s "$(ratio "$t" "$o")" 1.5
  echo "         runs (s): ours ${ours[*]}; qemu-img ${theirs[*]}"
  local ours_du theirs_du
  ours_du=$(du -m "$ours_out" | cut -f1)
  theirs_du=$(du -m "$theirs_out" | cut -f1)
  row convert "  output allocated (du)" "$ours_du" "$theirs_du" MiB "$(ratio "$theirs_du" "$ours_du")" "1.0 (ours no larger)"
}
convert_figure "raw -> dynamic VHDX (2 GiB)" "$work/ours.vhdx" "$work/theirs.vhdx" \
  "$raw" -- -f raw -O vhdx "$raw"
qemu-img compare -q -f raw -F vhdx "$raw" "$work/ours.vhdx" || { echo "export bench: our VHDX differs from the input" >&2; exit 1; }
convert_figure "dynamic VHDX -> raw (2 GiB)" "$work/ours.raw" "$work/theirs.raw" \
  -O raw "$work/ours.vhdx" -- -f vhdx -O raw "$work/ours.vhdx"
cmp "$work/ours.raw" "$raw" || { echo "export bench: our raw output differs from the input" >&2; exit 1; }

# ---- input from a pipe ---------------------------------------------------
stream_figure() {  # name output prepare from-the-file from-a-pipe: shell lines, $tool $raw $out
  local name=$1 out=$2 prepare=$3 file_line=$4 pipe_line=$5
  local files=() pipes=()
  for rep in $(seq "$reps"); do
    for side in $([ $((rep % 2)) = 1 ] && echo "file pipe" || echo "pipe file"); do
      rm -f "$out"
      out=$out tool=$tool raw=$raw bash -c "$prepare"
      drop
      local line=$file_line
      [ "$side" = pipe ] && line=$pipe_line
      local seconds
      seconds=$(timed env out="$out" tool="$tool" raw="$raw" bash -c "$line")
      if [ "$side" = file ]; then files+=("$seconds"); else pipes+=("$seconds"); fi
    done
  done
  local f p
  f=$(median "${files[@]}")
  p=$(median "${pipes[@]}")
  row pipe "$name, $dropped" "$(printf %.3f "$p")" "$(printf %.3f "$f")" s "$(ratio "$f" "$p")" 0.9
  echo "         runs (s): pipe ${pipes[*]}; file ${files[*]}"
}
stream_figure "cat raw | convert - out.vhdx vs convert raw out.vhdx" "$work/stream.vhdx" : \
  '"$tool" convert "$raw" "$out"' 'cat "$raw" | "$tool" convert - "$out"'
qemu-img compare -q -f raw -F vhdx "$raw" "$work/stream.vhdx" || { echo "export bench: the piped VHDX differs from the input" >&2; exit 1; }
stream_figure "cat raw | write vs write -i raw, new 2 GiB dynamic" "$work/stream.vhdx" \
  '"$tool" create -q -s 2G "$out"' '"$tool" write "$out" -i "$raw"' 'cat "$raw" | "$tool" write "$out"'
qemu-img compare -q -f raw -F vhdx "$raw" "$work/stream.vhdx" || { echo "export bench: the piped write differs from the input" >&2; exit 1; }
# The same bytes with their zeros written (no holes): the file's convert
# then reads every byte too, as the pipe carries them.
dense="$work/dense.raw"
cp --sparse=never "$raw" "$dense"
sparse_raw=$raw raw=$dense
stream_figure "cat dense | convert - vs convert dense (zeros written)" "$work/stream.vhdx" : \
  '"$tool" convert "$raw" "$out"' 'cat "$raw" | "$tool" convert - "$out"'
qemu-img compare -q -f raw -F vhdx "$dense" "$work/stream.vhdx" || { echo "export bench: the piped VHDX differs from the input" >&2; exit 1; }
raw=$sparse_raw
rm -f "$work/stream.vhdx"

# The device's floors in this run: reading the dynamic VHDX's 1 GiB of data,
# writing 1 GiB with its fdatasync, a sparse copy of the raw image, and the
# pipe alone carrying the raw image (what `convert -` can take at most).
floor() {  # name command...
  local runs=()
  for _ in $(seq "$reps"); do rm -f "$work/floor.out"; drop; runs+=("$(timed "${@:2}")"); done
  row floor "$1, $dropped" "$(printf %.3f "$(median "${runs[@]}")")" - s - -
  echo "         runs (s): ${runs[*]}"
  rm -f "$work/floor.out"
}
floor "read the dynamic VHDX (cat)" cat "$work/ours.vhdx"
floor "write 1 GiB with fdatasync (dd)" dd if=/dev/zero of="$work/floor.out" bs=4M count=256 conv=fdatasync status=none
floor "cp --sparse=always of the raw" cp --sparse=always "$raw" "$work/floor.out"
# The pipe's reader enlarges the pipe to 1 MiB (F_SETPIPE_SZ) and reads a
# MiB at a time, as the tool does.
floor "the pipe alone: cat raw | a reader of 1 MiB pieces" bash -c 'cat "$1" | python3 -c "
import fcntl, os
fcntl.fcntl(0, 1031, 1 << 20)
while os.read(0, 1 << 20): pass"' _ "$raw"
rm -f "$dense"
[ "$rows" = convert ] && exit 0

# ---- an empty ext4 -------------------------------------------------------
mkdir -p "$work/mnt"
ext4_space() {  # ours|theirs FILE: MiB the host file holds after mkfs.ext4 through the export
  serve "$1" "$2"
  nbdfuse "$work/mnt/disk" "nbd+unix:///?socket=$sock" &
  local fuse=$!
  for _ in $(seq 100); do [ -e "$work/mnt/disk" ] && break; sleep 0.05; done
  mkfs.ext4 -q -F "$work/mnt/disk" >/dev/null
  e2fsck -fn "$work/mnt/disk" >/dev/null 2>&1 || { echo "export bench: the new ext4 ($1) does not check" >&2; exit 1; }
  fusermount3 -u "$work/mnt"
  wait "$fuse" 2>/dev/null || true
  stop
  du -m "$2" | cut -f1
}
"$tool" create -q -s 4G "$work/ext4-ours.vhdx"
qemu-img create -q -f vhdx "$work/ext4-theirs.vhdx" 4G
ours_du=$(ext4_space ours "$work/ext4-ours.vhdx")
theirs_du=$(ext4_space theirs "$work/ext4-theirs.vhdx")
row space "empty ext4 in a 4 GiB dynamic disk, host file (du)" "$ours_du" "$theirs_du" MiB \
  "$(ratio "$theirs_du" "$ours_du")" "1.0 (ours no larger)"
"$tool" check "$work/ext4-ours.vhdx" >/dev/null
