#!/usr/bin/env bash
# syscalls.sh [BUILD_DIR] [REQUESTS]
# System calls per request added by the shim, counted by strace -c -f on
# Apache HTTP Server (prefork -X, a 512-byte file over one keep-alive
# connection, REQUEST_INTERVAL 5): the shim may add none on the request path
# but the publication's semaphore pair every requestInterval write calls
# (2 / 5 = 0.4 semtimedop per request here). Each side runs REQUESTS / 10
# and REQUESTS requests; the difference of the two, per request, leaves out
# start-up and exit. Every call whose count per request differs between the
# two sides is listed; Apache's own read and poll vary from run to run on
# either side (a keep-alive read finds the next request there, or gets
# EAGAIN and polls), the shim's semaphore pair does not. Bounded: every wait
# has a time limit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
build=$(cd "${1:-build}" && pwd)
requests=${2:-1000}
few=$((requests / 10))
command -v strace >/dev/null || { echo "bench: strace is missing" >&2; exit 1; }
root=$(mktemp -d /tmp/qvbench.XXXXXX)
tracer=
finish() {
  [ -n "$tracer" ] && kill -KILL "$tracer" 2>/dev/null
  rm -rf "$root"
}
trap finish EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent BENCH_UNPRIVILEGED=1
chmod -R a+rwX "$root"
install -m 755 "$build/lib/libapache2_qv_wa.so" "$root/shim.so"

run() {  # NAME SHIM(0|1) REQUESTS -> strace summary file
  local name=$1 with=$2 count=$3 port sroot=$root/roots/$1 env=() server
  port=$(free_port)
  bench_conf "$root" "$name" "$port" prefork 0 "$build"
  chmod 777 "$root/logs/$name" "$root"
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  echo "Listen 127.0.0.1:$port" > "$sroot/conf/httpd.conf"
  echo prefork > "$sroot/logs/.ormelan_info"
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot" REQUEST_INTERVAL=5)
  setsid strace -c -f -o "$root/$name.strace" "${SERVER_USER_PREFIX[@]}" "${env[@]}" \
    "$APACHE" -X -d "$root" -f "$root/conf/$name.conf" </dev/null >/dev/null 2>&1 &
  tracer=$!
  wait_port "$port" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  server=$(cat "$root/logs/$name/httpd.pid")
  local url=http://127.0.0.1:$port$TYPICAL_URI cfg=$root/$name.curl
  : > "$cfg"
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$cfg"; done
  timeout 300 curl -s -H "Host: $TYPICAL_HOST" -K "$cfg" || { echo "bench: $name: curl failed or timed out" >&2; exit 1; }
  # strace writes its summary when the traced server has exited: stop the
  # server, not the tracer (which would detach and leave it running).
  kill -TERM "$server"
  if ! wait_gone "$tracer"; then
    echo "bench: $name: the server did not stop" >&2
    kill -KILL "$server" 2>/dev/null || true
    exit 1
  fi
  wait "$tracer" 2>/dev/null || true
  tracer=
  echo "$root/$name.strace"
}

# One line per system call: NAME CALLS (strace -c: % time, seconds,
# usecs/call, calls, [errors,] syscall).
calls_of() { awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$1"; }

base_few=$(run base-few 0 "$few"); base_many=$(run base-many 0 "$requests")
shim_few=$(run shim-few 1 "$few"); shim_many=$(run shim-many 1 "$requests")

echo "system calls per request (strace -c -f, apache2 -X prefork, keep-alive, REQUEST_INTERVAL 5;"
echo "  runs of $few and $requests requests, the difference per request)"
{
  calls_of "$base_few" | sed 's/^/bf /'
  calls_of "$base_many" | sed 's/^/bm /'
  calls_of "$shim_few" | sed 's/^/sf /'
  calls_of "$shim_many" | sed 's/^/sm /'
} | awk -v n=$((requests - few)) '
  { v[$1, $2] = $3; names[$2] = 1 }
  END {
    for (s in names) {
      base = (v["bm", s] - v["bf", s]) / n
      shim = (v["sm", s] - v["sf", s]) / n
      tb += base; ts += shim
      if (shim - base > 0.005 || base - shim > 0.005)
        printf "  %-16s without shim %6.2f, with shim %6.2f, added %+.2f\n", s, base, shim, shim - base
    }
    printf "  all calls        without shim %6.2f, with shim %6.2f, added %+.2f\n", tb, ts, ts - tb
  }'
