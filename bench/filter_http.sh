#!/bin/sh
# Sequential read of a 1 GiB dynamic disk through nbdkit's curl plugin and
# the qvvhdx filter, against the same bytes as a raw image through the curl
# plugin alone, both from nginx on 127.0.0.1 (started here, stopped by its
# pid on every path). Prints both times and the ratio raw/filter.
# Usage: bench/filter_http.sh BUILD_DIR   (the build with the tool and filter)
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qvvhdx-bench-XXXXXX)
[ -n "$work" ] || exit 1
chmod 755 "$work"  # nginx workers read it as their own user
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off; worker_processes 2; pid $work/nginx.pid; error_log $work/error.log;
events {}
http { access_log off; client_body_temp_path $work/b; proxy_temp_path $work/p;
  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$port; root $work; } }
CONF
head -c 1G /dev/urandom >"$work/disk.raw"
"$build/bin/qvvhdx" convert "$work/disk.raw" "$work/disk.vhdx" >/dev/null
nginx -p "$work" -c "$work/nginx.conf" & server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
i=0; while [ ! -s "$work/nginx.pid" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
read_all() {  # the nbdkit arguments; prints seconds
  start=$(date +%s.%N)
  nbdkit -r -U - "$@" --run 'nbdcopy "$uri" null:'
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
read_all curl url="http://127.0.0.1:$port/disk.raw" >/dev/null  # warm the page cache
raw=$(read_all curl url="http://127.0.0.1:$port/disk.raw")
vhdx=$(read_all --filter="$build/nbdkit/nbdkit-qvvhdx-filter.so" curl url="http://127.0.0.1:$port/disk.vhdx")
echo "raw through curl:           $raw s"
echo "VHDX through filter + curl: $vhdx s"
echo "ratio (raw time / filter time, goal >= 0.8): $(echo "scale=2; $raw / $vhdx" | bc)"
