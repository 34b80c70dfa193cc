#!/usr/bin/env bash
# throughput.sh [BUILD_DIR] [ROUNDS] [SECONDS]
# Requests per second with and without the shim, wrk against Apache HTTP
# Server (event MPM) and nginx serving the same 512-byte file, two servers of
# each side by side, measured alternately; each round's ratio and the median.
# Bounded: each wrk run is cut off SECONDS + 30 s after it starts, and the
# servers are stopped (and waited for, at most a minute each) on any exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
. "$here/common.sh"
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
seconds=${3:-5}
command -v wrk >/dev/null || { echo "bench: wrk is missing" >&2; exit 1; }
shim_bench_start "$build/lib/libapache2_qv_wa.so"
declare -A port

start_apache() {  # NAME WITH
  local name=$1 with=$2 env=() sroot
  port[$name]=$(free_port)
  bench_conf "$root" "$name" "${port[$name]}" event 0 "$build" $'StartServers 2\nServerLimit 4\nThreadsPerChild 25\nMaxRequestWorkers 100'
  sroot=$(shim_root "$name" "${port[$name]}" event)
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot")
  setsid "${env[@]}" "$APACHE" -d "$root" -f "$root/conf/$name.conf" -k start
  wait_port "${port[$name]}" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  masters+=("$(cat "$root/logs/$name/httpd.pid")")
}

start_nginx() {  # NAME WITH
  local name=$1 with=$2 env=() sroot user=
  port[$name]=$(free_port)
  sroot=$(shim_root "$name" "${port[$name]}" worker)
  [ "$(id -u)" -eq 0 ] && user="user www-data;"
  mkdir -p "$root/nginx/$name/logs" && chmod -R 777 "$root/nginx"
  cat > "$root/nginx/$name/nginx.conf" <<CONF
$user
daemon on; worker_processes 2; pid $sroot/logs/httpd.pid; error_log $root/nginx/$name/logs/error.log;
events { worker_connections 256; }
http { access_log off; client_body_temp_path $root/nginx/$name/logs/body;
  server { listen 127.0.0.1:${port[$name]}; root $root/htdocs; } }
CONF
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot")
  "${env[@]}" /usr/sbin/nginx -p "$root/nginx/$name/" -c "$root/nginx/$name/nginx.conf" -e "$root/nginx/$name/logs/error.log"
  wait_port "${port[$name]}" "$sroot/logs/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  masters+=("$(cat "$sroot/logs/httpd.pid")")
}

rate() {  # NAME -> requests per second
  local r
  r=$(timeout $((seconds + 30)) wrk -t1 -c8 -d"${seconds}s" -H "Host: $TYPICAL_HOST" \
        "http://127.0.0.1:${port[$1]}$TYPICAL_URI" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  [ -n "$r" ] || { echo "bench: wrk against $1 gave no rate" >&2; exit 1; }
  echo "$r"
}

compare() {  # BASE WITH LABEL
  local ratios=() a b r
  rate "$1" >/dev/null; rate "$2" >/dev/null
  echo "$3: wrk -t1 -c8 -d${seconds}s, 512-byte file"
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then a=$(rate "$1"); b=$(rate "$2"); else b=$(rate "$2"); a=$(rate "$1"); fi
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
    ratios+=("$r")
    echo "  round $i: without shim $a/s, with shim $b/s, ratio $r"
  done
  echo "  median ratio (with / without shim): $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}

start_apache apache-base 0; start_apache apache-shim 1
compare apache-base apache-shim "Apache event MPM"
start_nginx nginx-base 0; start_nginx nginx-shim 1
compare nginx-base nginx-shim "nginx"
