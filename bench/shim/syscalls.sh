#!/usr/bin/env bash
# syscalls.sh [BUILD_DIR] [REQUESTS]
# System calls per request with and without the shim, counted by strace -c -f
# on Apache HTTP Server (prefork -X, a 512-byte file over one keep-alive
# connection, REQUEST_INTERVAL 5): the shim may add none on the request path
# but the publication's semaphore pair every requestInterval write calls.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
build=$(cd "${1:-build}" && pwd)
requests=${2:-1000}
command -v strace >/dev/null || { echo "bench: strace is missing" >&2; exit 1; }
root=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$root"' EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent BENCH_UNPRIVILEGED=1
chmod -R a+rwX "$root"
install -m 755 "$build/lib/libapache2_qv_wa.so" "$root/shim.so"

run() {  # NAME SHIM(0|1) -> strace summary file
  local name=$1 with=$2 port sroot=$root/roots/$1 env=()
  port=$(free_port)
  bench_conf "$root" "$name" "$port" prefork 0 "$build"
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  echo "Listen 127.0.0.1:$port" > "$sroot/conf/httpd.conf"
  echo prefork > "$sroot/logs/.ormelan_info"
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot" REQUEST_INTERVAL=5)
  setsid "${SERVER_USER_PREFIX[@]}" "${env[@]}" strace -c -f -o "$root/$name.strace" \
    "$APACHE" -X -d "$root" -f "$root/conf/$name.conf" &
  local pid=$!
  wait_port "$port" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  local url=http://127.0.0.1:$port$TYPICAL_URI cfg=$root/$name.curl
  : > "$cfg"
  for _ in $(seq "$requests"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$cfg"; done
  curl -s -H "Host: $TYPICAL_HOST" -K "$cfg"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  echo "$root/$name.strace"
}
calls() { awk '$NF == "total" { print $(NF-2) }' "$1"; }
a=$(run base 0); b=$(run shim 1)
echo "system calls for $requests requests (strace -c -f, apache2 -X prefork, keep-alive)"
echo "  without shim: $(calls "$a"), with shim: $(calls "$b")"
echo "  per request added: $(awk -v a="$(calls "$a")" -v b="$(calls "$b")" -v n="$requests" 'BEGIN { printf "%.2f", (b - a) / n }')"
echo "  semtimedop with the shim: $(awk '$NF == "semtimedop" { print $4 }' "$b")"
