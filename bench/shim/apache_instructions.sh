#!/usr/bin/env bash
# apache_instructions.sh [BUILD_DIR]
# Instructions per request that the shim adds to Apache HTTP Server, counted
# exactly by callgrind as bench/apache2/instructions.sh counts the module's:
# prefork in single-process mode (-X), a 512-byte static file over one
# keep-alive connection, 100 and 1100 requests, the difference / 1000 (the
# median of three such measurements). With
# the shim preloaded, the typical and the full configuration are pushed
# through the reporters first. Goals: at most +2% (typical), +3.5% (full).
# QV_CALLGRIND_KEEP=DIR keeps each run's callgrind profile in DIR (for
# callgrind_annotate) instead of discarding it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
build=$(cd "${1:-build}" && pwd)
bench_check "$build"
shim=$build/lib/libapache2_qv_wa.so
[ -e "$shim" ] || { echo "bench: $shim is missing (build first)" >&2; exit 1; }

root=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$root"' EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent
export BENCH_UNPRIVILEGED=1
chmod -R a+rwX "$root"
install -m 755 "$shim" "$root/shim.so"

# run NAME SHIM(0|1) CONFIG HOST URI COUNT -> instructions of the whole run
run() {
  local name=$1 with=$2 config=$3 host=$4 uri=$5 count=$6 port
  port=$(free_port)
  bench_conf "$root" "$name" "$port" prefork 0 "$build"
  # The shim reads the server's files under WEB_SERVER_ROOT: a root per run.
  local sroot=$root/roots/$name
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  echo "Listen 127.0.0.1:$port" > "$sroot/conf/httpd.conf"
  echo prefork > "$sroot/logs/.ormelan_info"
  local log=$root/logs/$name/callgrind.log env=()
  mkdir -p "$root/logs/$name" && chmod 777 "$root/logs/$name"
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot" REQUEST_INTERVAL=5)
  local out=/dev/null
  [ -n "${QV_CALLGRIND_KEEP:-}" ] && out=$root/logs/$name/callgrind.out
  setsid "${SERVER_USER_PREFIX[@]}" "${env[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" \
    --log-file="$log" "$APACHE" -X -d "$root" -f "$root/conf/$name.conf" &
  local pid=$!
  wait_port "$port" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; cat "$log" >&2; exit 1; }
  local url=http://127.0.0.1:$port$uri
  [ "$with" = 1 ] && push_config "$build" "$sroot/logs/.ormelan" "$config"
  curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -H "Host: $host" \
    "$url" "$url" "$url" "$url" "$url"
  local cfg=$root/logs/$name/curl.cfg
  : > "$cfg"
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$cfg"; done
  curl -s -H "Host: $host" -K "$cfg"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  [ -n "${QV_CALLGRIND_KEEP:-}" ] && cp "$out" "$QV_CALLGRIND_KEEP/$name.callgrind"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

# The median of three measurements: the server's own path varies a little
# from run to run (a keep-alive read finds the next request there, or polls
# for it first), on either side.
per_request() {  # NAME SHIM CONFIG HOST URI
  local a b i figures=()
  for i in 1 2 3; do
    a=$(run "$1-100-$i" "$2" "$3" "$4" "$5" 100)
    b=$(run "$1-1100-$i" "$2" "$3" "$4" "$5" 1100)
    figures+=($(( (b - a) / 1000 )))
  done
  printf '%s\n' "${figures[@]}" | sort -n | sed -n 2p
}

base_t=$(per_request base-typical 0 none "$TYPICAL_HOST" "$TYPICAL_URI")
shim_t=$(per_request shim-typical 1 typical "$TYPICAL_HOST" "$TYPICAL_URI")
base_f=$(per_request base-full 0 none "$FULL_HOST" "$FULL_URI")
shim_f=$(per_request shim-full 1 full "$FULL_HOST" "$FULL_URI")
bench_report shim "$base_t" "$shim_t" "$base_f" "$shim_f"
