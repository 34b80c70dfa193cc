#!/usr/bin/env bash
# throughput.sh [BUILD_DIR] [ROUNDS] [SECONDS]
# Requests per second of the same 512-byte static file with and without the
# module (event MPM, typical configuration pushed through the reporters, the
# configuration's host and URI), measured with wrk alternately on two servers
# that run side by side, several rounds in one run; prints each round's ratio
# and the median. On a shared machine expect a few percent of noise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
seconds=${3:-5}
bench_check "$build"
command -v wrk >/dev/null || { echo "bench: wrk is missing" >&2; exit 1; }

root=$(mktemp -d /tmp/qvbench.XXXXXX)
pids=()
finish() {
  for name in base module; do
    [ -f "$root/conf/$name.conf" ] && "$APACHE" -d "$root" -f "$root/conf/$name.conf" -k stop 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait_gone "$pid" || true; done
  rm -rf "$root"
}
trap finish EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent

mpm_lines=$'StartServers 2\nServerLimit 4\nThreadsPerChild 25\nMaxRequestWorkers 100'
declare -A port
for name in base module; do
  port[$name]=$(free_port)
  bench_conf "$root" "$name" "${port[$name]}" event "$([ $name = module ] && echo 1 || echo 0)" "$build" "$mpm_lines"
  setsid "$APACHE" -d "$root" -f "$root/conf/$name.conf" -k start
  wait_port "${port[$name]}" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  pids+=("$(cat "$root/logs/$name/httpd.pid")")
done
push_config "$build" "$root/logs/module/error.log.qv.127.0.0.1_${port[module]}" typical

rate() {  # name -> requests per second
  wrk -t1 -c8 -d"${seconds}s" -H "Host: $TYPICAL_HOST" "http://127.0.0.1:${port[$1]}$TYPICAL_URI" |
    sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
rate base >/dev/null
rate module >/dev/null   # warm-up: every process takes the configuration up

ratios=()
echo "wrk -t1 -c8 -d${seconds}s, event MPM, typical configuration, 512-byte file"
for i in $(seq "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then a=$(rate base); b=$(rate module); else b=$(rate module); a=$(rate base); fi
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
  ratios+=("$r")
  echo "  round $i: without module $a/s, with module $b/s, ratio $r"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median throughput ratio (with / without module): $median"
