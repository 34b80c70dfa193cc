#!/usr/bin/env bash
# tls_throughput.sh [BUILD_DIR] [ROUNDS] [SECONDS]
# Requests per second with and without the shim against nginx serving a
# 512-byte file over TLS: wrk (HTTP/1.1 over TLS, 8 connections) and h2load
# (HTTP/2 over TLS, 8 connections of 10 concurrent streams), two servers side
# by side, measured alternately; each round's ratio and the median. Bounded:
# each run is cut off SECONDS + 30 s after it starts; the servers are stopped
# (and waited for) on any exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
. "$here/common.sh"
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
seconds=${3:-5}
for need in wrk h2load openssl; do command -v "$need" >/dev/null || { echo "bench: $need is missing" >&2; exit 1; }; done
shim_bench_start "$build/lib/libapache2_qv_wa.so"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout "$root/key.pem" -out "$root/cert.pem" 2>/dev/null
chmod 644 "$root/key.pem"
declare -A port

start_nginx() {  # NAME WITH
  local name=$1 with=$2 env=() user= sroot=$root/roots/$1
  port[$name]=$(free_port)
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  printf 'Listen 127.0.0.1:%s\n<VirtualHost 127.0.0.1:%s>\nSSLEngine on\n</VirtualHost>\n' "${port[$name]}" "${port[$name]}" \
    > "$sroot/conf/httpd.conf"
  echo worker > "$sroot/logs/.ormelan_info"
  [ "$(id -u)" -eq 0 ] && user="user www-data;"
  cat > "$sroot/nginx.conf" <<CONF
$user
daemon on; worker_processes 2; pid $sroot/logs/httpd.pid; error_log $sroot/logs/error.log;
env SSL_FACTOR;
events { worker_connections 256; }
http { access_log off; keepalive_requests 100000; client_body_temp_path $sroot/logs/body;
  server { listen 127.0.0.1:${port[$name]} ssl http2; ssl_certificate $root/cert.pem;
           ssl_certificate_key $root/key.pem; root $root/htdocs; } }
CONF
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot" SSL_FACTOR=ssl)
  "${env[@]}" /usr/sbin/nginx -p "$sroot/" -c "$sroot/nginx.conf" -e "$sroot/logs/error.log"
  wait_port "${port[$name]}" "$sroot/logs/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  masters+=("$(cat "$sroot/logs/httpd.pid")")
}

rate() {  # TOOL NAME -> requests per second
  local r url="https://127.0.0.1:${port[$2]}$TYPICAL_URI"
  if [ "$1" = wrk ]; then
    r=$(timeout $((seconds + 30)) wrk -t1 -c8 -d"${seconds}s" -H "Host: $TYPICAL_HOST" "$url" \
          | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  else
    r=$(timeout $((seconds + 30)) h2load -c8 -m10 -D"$seconds" -H ":authority: $TYPICAL_HOST" "$url" \
          | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  fi
  [ -n "$r" ] || { echo "bench: $1 against $2 gave no rate" >&2; exit 1; }
  echo "$r"
}

compare() {  # TOOL LABEL
  local ratios=() a b r
  rate "$1" base >/dev/null; rate "$1" shim >/dev/null
  echo "$2"
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then a=$(rate "$1" base); b=$(rate "$1" shim); else b=$(rate "$1" shim); a=$(rate "$1" base); fi
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
    ratios+=("$r")
    echo "  round $i: without shim $a/s, with shim $b/s, ratio $r"
  done
  echo "  median ratio (with / without shim): $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}

start_nginx base 0; start_nginx shim 1
push_config "$build" "$root/roots/shim/logs/.ormelan" typical
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
compare wrk "nginx, HTTPS/1.1: wrk -t1 -c8 -d${seconds}s, 512-byte file"
compare h2load "nginx, HTTP/2 over TLS: h2load -c8 -m10 -D$seconds, 512-byte file"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
