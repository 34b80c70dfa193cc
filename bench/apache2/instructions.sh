#!/usr/bin/env bash
# instructions.sh [BUILD_DIR]
# Instructions per request of Apache HTTP Server with and without the module,
# counted exactly by callgrind: the server runs in single-process mode (-X,
# prefork) and serves a 512-byte static file over one keep-alive connection,
# once 100 and once 1100 times; the difference of the two totals / 1000 is
# the cost of one request (start-up and shut-down cancel out). With the
# module, the typical and the full configuration are pushed through the
# reporters first, and the request names the configuration's host and URI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$(cd "${1:-build}" && pwd)
bench_check "$build"
command -v valgrind >/dev/null || { echo "bench: valgrind is missing" >&2; exit 1; }

root=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$root"' EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent
# The single-process server runs unprivileged and writes its logs, store files
# and registration file here.
export BENCH_UNPRIVILEGED=1
chmod -R a+rwX "$root"

# run NAME MODULE(0|1) CONFIG HOST URI COUNT -> instructions of the whole run
run() {
  local name=$1 module=$2 config=$3 host=$4 uri=$5 count=$6
  local port
  port=$(free_port)
  bench_conf "$root" "$name" "$port" prefork "$module" "$build"
  local log=$root/logs/$name/callgrind.log
  mkdir -p "$root/logs/$name" && chmod 777 "$root/logs/$name"
  setsid "${SERVER_USER_PREFIX[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" \
    "$APACHE" -X -d "$root" -f "$root/conf/$name.conf" &
  local pid=$!
  wait_port "$port" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; cat "$log" >&2; exit 1; }
  local url=http://127.0.0.1:$port$uri
  if [ "$module" = 1 ]; then
    push_config "$build" "$root/logs/$name/error.log.qv.127.0.0.1_$port" "$config"
  fi
  # The server takes the configuration up at its next publication (every
  # 5 requests): the same warm-up in every run, so it cancels out.
  curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -H "Host: $host" \
    "$url" "$url" "$url" "$url" "$url"
  local cfg=$root/logs/$name/curl.cfg
  : > "$cfg"
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$cfg"; done
  curl -s -H "Host: $host" -K "$cfg"
  local info=$root/logs/$name/error.log.qv.127.0.0.1_$port shmid=
  [ -f "$info" ] && shmid=$(sed -n 's/^Shmid=//p' "$info")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -n "$shmid" ] && ipcs -m | awk -v id="$shmid" '$2 == id { found = 1 } END { exit !found }'; then
    echo "bench: the store $shmid of $name was not removed at exit" >&2
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

per_request() {  # NAME MODULE CONFIG HOST URI
  local a b
  a=$(run "$1-100" "$2" "$3" "$4" "$5" 100)
  b=$(run "$1-1100" "$2" "$3" "$4" "$5" 1100)
  echo $(( (b - a) / 1000 ))
}

base_t=$(per_request base-typical 0 none "$TYPICAL_HOST" "$TYPICAL_URI")
mod_t=$(per_request mod-typical 1 typical "$TYPICAL_HOST" "$TYPICAL_URI")
base_f=$(per_request base-full 0 none "$FULL_HOST" "$FULL_URI")
mod_f=$(per_request mod-full 1 full "$FULL_HOST" "$FULL_URI")

bench_report module "$base_t" "$mod_t" "$base_f" "$mod_f"
