#!/usr/bin/env bash
# scale.sh [BUILD_DIR] [ROUNDS] [SECONDS] [IDLE...]
# (QV_SHIM_LIBRARY=PATH measures that build of the shim instead of BUILD_DIR's.)
# New connections per second with and without the shim while other
# connections stay open and idle, and the worker's resident memory.
#
# nginx (one worker) and Apache HTTP Server (event MPM, one child process),
# each as a pair started side by side, one without and one with the shim
# preloaded. For each number of idle keep-alive connections (IDLE, default
# 0 1000 10000) both servers of the pair are given that many connections,
# each of which has had one request answered and then stays open
# (hold_idle.py); then wrk, one connection per request
# (`Connection: close`), measures each server in turn, alternating which
# goes first, ROUNDS times (default 5) for SECONDS each (default 5): each
# round's ratio and the median. The worker's resident memory (VmRSS, /proc)
# is read before the idle connections are opened, at the peak (all open,
# after the rounds) and after they have been closed and the server has let
# them go; per tracked connection, the shim's share is the difference of the
# two servers' growths divided by the number of connections.
#
# The open-file limit is raised to the hard limit for the servers and the
# holders; idle levels that do not fit under it are cut to what does, and
# the run says so. Each level's connections come from an address of their
# own (127.0.N.1), so the wrk runs keep the whole port range.
# Bounded: each wrk run is cut off SECONDS + 30 s after it starts, every
# wait has a deadline, and the servers and holders are stopped on any exit.
# On a loaded machine the rates are noisy; the load average is printed
# beside each level.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
. "$here/common.sh"
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
seconds=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(0 1000 10000)
command -v wrk >/dev/null || { echo "bench: wrk is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench: python3 is missing" >&2; exit 1; }
shim=${QV_SHIM_LIBRARY:-$build/lib/libapache2_qv_wa.so}
[ -e "$shim" ] || { echo "bench: $shim is missing (build first)" >&2; exit 1; }

hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard"
# Room for the server's own descriptors beside the idle connections.
max_idle=$(( hard - 256 ))
echo "open-file limit raised to the hard limit $hard; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

shim_bench_start "$shim"
declare -A port master

start_apache() {  # NAME WITH
  local name=$1 with=$2 env=() sroot
  port[$name]=$(free_port)
  # One child process whose listener keeps every idle connection: the
  # connections it may hold are about ThreadsPerChild x (factor + 1).
  local factor=$(( (max_idle + 4096) / 64 + 1 ))
  bench_conf "$root" "$name" "${port[$name]}" event 0 "$build" "StartServers 1
ServerLimit 1
ThreadLimit 64
ThreadsPerChild 64
MaxRequestWorkers 64
MinSpareThreads 1
MaxSpareThreads 64
MaxConnectionsPerChild 0
AsyncRequestWorkerFactor $factor
KeepAliveTimeout 3600"
  sroot=$(shim_root "$name" "${port[$name]}" event)
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot")
  setsid "${env[@]}" "$APACHE" -d "$root" -f "$root/conf/$name.conf" -k start
  wait_port "${port[$name]}" "$root/logs/$name/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  master[$name]=$(cat "$root/logs/$name/httpd.pid")
  masters+=("${master[$name]}")
}

start_nginx() {  # NAME WITH
  local name=$1 with=$2 env=() sroot user=
  port[$name]=$(free_port)
  sroot=$(shim_root "$name" "${port[$name]}" worker)
  [ "$(id -u)" -eq 0 ] && user="user www-data;"
  mkdir -p "$root/nginx/$name/logs" && chmod -R 777 "$root/nginx"
  cat > "$root/nginx/$name/nginx.conf" <<CONF
$user
daemon on; worker_processes 1; worker_rlimit_nofile $hard;
pid $sroot/logs/httpd.pid; error_log $root/nginx/$name/logs/error.log;
events { worker_connections $(( hard - 64 )); }
http { access_log off; client_body_temp_path $root/nginx/$name/logs/body;
  keepalive_timeout 3600s; keepalive_requests 1000000;
  server { listen 127.0.0.1:${port[$name]} backlog=4096; root $root/htdocs; } }
CONF
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot")
  "${env[@]}" /usr/sbin/nginx -p "$root/nginx/$name/" -c "$root/nginx/$name/nginx.conf" -e "$root/nginx/$name/logs/error.log"
  wait_port "${port[$name]}" "$sroot/logs/httpd.pid" || { echo "bench: $name did not start" >&2; exit 1; }
  master[$name]=$(cat "$sroot/logs/httpd.pid")
  masters+=("${master[$name]}")
}

# The one process that serves the connections (nginx's worker, Apache's child).
worker() {  # NAME -> pid
  local w
  for _ in $(seq 300); do
    w=$(pgrep -P "${master[$1]}" | head -n 1 || true)
    [ -n "$w" ] && { echo "$w"; return; }
    sleep 0.1
  done
  echo "bench: $1 has no worker process" >&2
  exit 1
}

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$(worker "$1")/status"; }   # NAME -> kB
descriptors() { ls "/proc/$(worker "$1")/fd" | wc -l; }

# hold NAME COUNT SOURCE: COUNT idle connections to NAME, held until release.
declare -A holder
hold() {
  local name=$1 count=$2 source=$3 out=$root/hold-$1.out
  [ "$count" -gt 0 ] || return 0
  python3 "$here/hold_idle.py" 127.0.0.1 "${port[$name]}" "$count" "$source" "$TYPICAL_HOST" "$TYPICAL_URI" \
    > "$out" &
  holder[$name]=$!
  holders+=("${holder[$name]}")
  for _ in $(seq 1200); do
    grep -q '^held' "$out" 2>/dev/null && return 0
    kill -0 "${holder[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: the idle connections to $name could not all be opened" >&2
  exit 1
}

# release NAME BEFORE: closes its idle connections and waits until the
# server has let them go (its descriptors back near BEFORE).
release() {
  local name=$1 before=$2
  if [ -n "${holder[$name]:-}" ]; then
    kill -TERM "${holder[$name]}"
    wait "${holder[$name]}" 2>/dev/null || true
    holder[$name]=
  fi
  for _ in $(seq 600); do
    [ "$(descriptors "$name")" -le $(( before + 16 )) ] && { sleep 1; return 0; }
    sleep 0.1
  done
  echo "bench: $name still holds $(descriptors "$name") descriptors" >&2
}

rate() {  # NAME -> new connections (requests) per second
  local r out
  out=$(timeout $((seconds + 30)) wrk -t1 -c8 -d"${seconds}s" -H "Host: $TYPICAL_HOST" -H "Connection: close" \
        "http://127.0.0.1:${port[$1]}$TYPICAL_URI")
  r=$(printf '%s\n' "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  [ -n "$r" ] || { echo "bench: wrk against $1 gave no rate" >&2; printf '%s\n' "$out" >&2; exit 1; }
  echo "$r"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# level BASE WITH IDLE NET: one idle level of a pair.
level() {
  local base=$1 with=$2 idle=$3 net=$4 i a b r ratios=() as=() bs=()
  if [ "$idle" -gt "$max_idle" ]; then
    echo "  $idle idle connections do not fit under the open-file limit $hard: $max_idle instead"
    idle=$max_idle
  fi
  local fd_base fd_with rb0 rw0 rb1 rw1 rb2 rw2
  fd_base=$(descriptors "$base"); fd_with=$(descriptors "$with")
  rb0=$(rss "$base"); rw0=$(rss "$with")
  hold "$base" "$idle" "127.0.$net.1"
  hold "$with" "$idle" "127.0.$((net + 1)).1"
  echo "  $idle idle keep-alive connections each; wrk -t1 -c8 -d${seconds}s, Connection: close; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then a=$(rate "$base"); b=$(rate "$with"); else b=$(rate "$with"); a=$(rate "$base"); fi
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
    ratios+=("$r"); as+=("$a"); bs+=("$b")
    echo "    round $i: without shim $a/s, with shim $b/s, ratio $r"
  done
  rb1=$(rss "$base"); rw1=$(rss "$with")
  release "$base" "$fd_base"
  release "$with" "$fd_with"
  rb2=$(rss "$base"); rw2=$(rss "$with")
  echo "    median: without shim $(printf '%s\n' "${as[@]}" | median)/s, with shim $(printf '%s\n' "${bs[@]}" | median)/s, ratio $(printf '%s\n' "${ratios[@]}" | median) (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "    worker RSS kB before / peak / after: without shim $rb0 / $rb1 / $rb2, with shim $rw0 / $rw1 / $rw2"
  if [ "$idle" -gt 0 ]; then
    awk -v n="$idle" -v b0="$rb0" -v b1="$rb1" -v w0="$rw0" -v w1="$rw1" -v w2="$rw2" -v b2="$rb2" 'BEGIN {
      printf "    the shim'"'"'s share at the peak: %.0f bytes per idle connection; after they closed: %+d kB with the shim, %+d kB without: the shim keeps %+d kB\n",
        ((w1 - w0) - (b1 - b0)) * 1024.0 / n, w2 - w0, b2 - b0, (w2 - w0) - (b2 - b0) }'
  fi
}

pair() {  # KIND LABEL NET
  local kind=$1 label=$2 net=$3
  "start_$kind" "$kind-base" 0
  "start_$kind" "$kind-shim" 1
  # Warm up: both workers have served before anything is read.
  rate "$kind-base" >/dev/null; rate "$kind-shim" >/dev/null
  echo "$label"
  local idle
  for idle in "${levels[@]}"; do
    level "$kind-base" "$kind-shim" "$idle" "$net"
    net=$((net + 2))
  done
}

pair nginx "nginx, one worker" 10
pair apache "Apache event MPM, one child process" 40
