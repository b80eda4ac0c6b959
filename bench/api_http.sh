#!/usr/bin/env bash
# HTTP content serving beside nginx: the same file, fetched by wrk with
# "Connection: close" (one request per connection, as the content server
# serves), from our server and from nginx (one process, no master), in
# interleaved runs. Prints requests/s of each run, then the ratio ours over
# nginx (above 1.0: ours is faster) as min and median, and the machine load.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder, nginx
# and wrk. Tunables: PAIRS (5), DURATION (5s), CONNECTIONS (32), SIZE (16384).
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
pairs=${PAIRS:-5}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-32}
size=${SIZE:-16384}
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "api_http.sh: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$ours_pid" ] && wait "$ours_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/www" "$tmp/temp"
head -c "$size" /dev/urandom >"$tmp/www/file.bin"

# Our server: its port on the first line; it stops when fd 3 closes.
mkfifo "$tmp/control"
"$bin/api_http_bench" "$tmp/www/file.bin" <"$tmp/control" >"$tmp/ours.port" &
ours_pid=$!
exec 3>"$tmp/control"
for _ in $(seq 100); do [ -s "$tmp/ours.port" ] && break; sleep 0.1; done
ours_port=$(head -n1 "$tmp/ours.port")
[ -n "$ours_port" ] || { echo "api_http.sh: our server did not start" >&2; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/temp/body;
  proxy_temp_path $tmp/temp/proxy;
  fastcgi_temp_path $tmp/temp/fastcgi;
  uwsgi_temp_path $tmp/temp/uwsgi;
  scgi_temp_path $tmp/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
# Not holding our server's control pipe: its end is our server's stop.
nginx -p "$tmp" -c "$tmp/nginx.conf" 3>&- &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/file.bin" && break; sleep 0.1; done

# Both serve the same bytes before anything is measured.
curl -sf "http://127.0.0.1:$ours_port/file.bin" | cmp -s - "$tmp/www/file.bin" || { echo "our server's bytes differ" >&2; exit 1; }
curl -sf "http://127.0.0.1:$nginx_port/file.bin" | cmp -s - "$tmp/www/file.bin" || { echo "nginx's bytes differ" >&2; exit 1; }

rate() {
  wrk -t 2 -c "$connections" -d "$duration" -H "Connection: close" "http://127.0.0.1:$1/file.bin" |
    awk '/^Requests\/sec:/ { print $2 }'
}

echo "file $size bytes, $connections connections, $duration per run, $pairs pairs, Connection: close"
ratios=()
for i in $(seq "$pairs"); do
  ours=$(rate "$ours_port")
  theirs=$(rate "$nginx_port")
  ratio=$(python3 -c "print(f'{$ours / $theirs:.3f}')")
  ratios+=("$ratio")
  printf 'pair %d: ours %s req/s, nginx %s req/s, ratio %s\n' "$i" "$ours" "$theirs" "$ratio"
done
python3 - "${ratios[@]}" <<'PY'
import statistics, sys
r = sorted(float(x) for x in sys.argv[1:])
print(f"ratio ours/nginx: min {r[0]:.3f}, median {statistics.median(r):.3f}")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
