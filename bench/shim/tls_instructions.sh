#!/usr/bin/env bash
# tls_instructions.sh [BUILD_DIR] [REPEATS] [REQUESTS]
# Instructions per request that the shim adds to nginx, counted exactly by
# callgrind, on one connection of each kind: clear HTTP/1.1, HTTP/1.1 over
# TLS, HTTP/2 over TLS (ALPN h2) and clear-text HTTP/2 (prior knowledge).
# nginx runs as one process (master_process off) serving a 512-byte file;
# h2load sends 100 and 100 + REQUESTS (default 1000) requests one at a time
# over one connection, and the difference / REQUESTS is the figure (the handshake and start-up cancel
# out); the median of REPEATS (default 1) such measurements. With the shim
# preloaded the typical configuration is pushed through the reporters first.
# Goal: the shim's cost per HTTPS request at most its cost per clear
# HTTP/1.1 request + 300 instructions. QV_CALLGRIND_KEEP=DIR keeps each run's
# profile in DIR (for callgrind_annotate); QV_TLS_KINDS="h1 h1s" measures
# only those kinds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../apache2/common.sh"
build=$(cd "${1:-build}" && pwd)
repeats=${2:-1}
requests=${3:-1000}
for need in /usr/sbin/nginx /usr/bin/h2load /usr/bin/openssl valgrind "$build/lib/libapache2_qv_wa.so" \
            "$build/java/qvagent.jar"; do
  command -v "$need" >/dev/null || [ -e "$need" ] || { echo "bench: $need is missing" >&2; exit 1; }
done
root=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$root"' EXIT
bench_root "$root"
export ORMELAN_AGENT_HOME=$root/agent
chmod -R a+rwX "$root"
install -m 755 "$build/lib/libapache2_qv_wa.so" "$root/shim.so"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout "$root/key.pem" -out "$root/cert.pem" 2>/dev/null

# run NAME SHIM(0|1) KIND COUNT -> instructions of the whole run
# KIND: h1 (clear HTTP/1.1), h1s (HTTP/1.1 over TLS), h2s (HTTP/2 over TLS), h2 (clear HTTP/2)
run() {
  local name=$1 with=$2 kind=$3 count=$4 port listen scheme=http proto=()
  port=$(free_port)
  case $kind in
    h1) listen="127.0.0.1:$port"; proto=(--h1) ;;
    h1s) listen="127.0.0.1:$port ssl"; scheme=https; proto=(--h1) ;;
    h2s) listen="127.0.0.1:$port ssl http2"; scheme=https ;;
    h2) listen="127.0.0.1:$port http2" ;;
  esac
  local sroot=$root/roots/$name
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  echo "Listen 127.0.0.1:$port" > "$sroot/conf/httpd.conf"
  [ "$scheme" = https ] && printf '<VirtualHost 127.0.0.1:%s>\nSSLEngine on\n</VirtualHost>\n' "$port" >> "$sroot/conf/httpd.conf"
  echo worker > "$sroot/logs/.ormelan_info"
  cat > "$sroot/nginx.conf" <<CONF
daemon off; master_process off; pid $sroot/logs/httpd.pid; error_log $sroot/logs/error.log;
events { worker_connections 64; }
http { access_log off; keepalive_requests 100000; client_body_temp_path $sroot/logs/body;
  server { listen $listen; ssl_certificate $root/cert.pem; ssl_certificate_key $root/key.pem;
           ssl_session_tickets off; root $root/htdocs; } }
CONF
  local env=()
  [ "$with" = 1 ] && env=(env LD_PRELOAD="$root/shim.so" WEB_SERVER=apache WEB_SERVER_ROOT="$sroot" SSL_FACTOR=ssl)
  local log=$sroot/callgrind.log out=/dev/null
  [ -n "${QV_CALLGRIND_KEEP:-}" ] && out=$QV_CALLGRIND_KEEP/$name.callgrind
  setsid "${env[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" --log-file="$log" \
    /usr/sbin/nginx -p "$sroot/" -c "$sroot/nginx.conf" -e "$sroot/logs/error.log" &
  local pid=$!
  # run is called in a subshell: it stops its own server on any failure.
  fail() { echo "bench: $*" >&2; kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 1; }
  wait_port "$port" "$sroot/logs/httpd.pid" || fail "$name did not start: $(cat "$log")"
  if [ "$with" = 1 ]; then push_config "$build" "$sroot/logs/.ormelan" typical || fail "no configuration pushed"; fi
  # h2load sends :authority as Host over HTTP/1.1.
  local header=(-H ":authority: $TYPICAL_HOST")
  local out
  out=$(timeout 600 h2load "${proto[@]}" -n "$count" -c 1 -m 1 "${header[@]}" "$scheme://127.0.0.1:$port$TYPICAL_URI" 2>&1) || true
  case $out in
    *"$count succeeded"*) ;;
    *) fail "h2load against $name failed: $out" ;;
  esac
  # A signal can go unnoticed by a server under valgrind: asked again until it goes.
  for _ in $(seq 30); do
    kill -TERM "$pid" 2>/dev/null || break
    sleep 2
    kill -0 "$pid" 2>/dev/null || break
  done
  wait "$pid" 2>/dev/null || true
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

per_request() {  # NAME SHIM KIND
  local a b i figures=()
  for i in $(seq "$repeats"); do
    a=$(run "$1-short-$i" "$2" "$3" 100)
    b=$(run "$1-long-$i" "$2" "$3" $((100 + requests)))
    figures+=($(( (b - a) / requests )))
  done
  printf '%s\n' "${figures[@]}" | sort -n | sed -n "$(( (repeats + 1) / 2 ))p"
}

echo "instructions per request (callgrind, nginx in one process, 512-byte file, one connection, typical configuration)"
declare -A added
for kind in ${QV_TLS_KINDS:-h1 h1s h2s h2}; do
  base=$(per_request "base-$kind" 0 "$kind")
  with=$(per_request "shim-$kind" 1 "$kind")
  for v in "$base" "$with"; do
    [[ "$v" =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || { echo "bench: a run failed" >&2; exit 1; }
  done
  added[$kind]=$((with - base))
  echo "  $kind: without shim $base, with shim $with (shim +${added[$kind]})"
done
for kind in h1s h2s; do
  [ -n "${added[h1]:-}" ] && [ -n "${added[$kind]:-}" ] || continue
  verdict=met
  [ "${added[$kind]}" -le $(( ${added[h1]} + 300 )) ] || verdict="NOT met"
  echo "  goal $kind: shim +${added[$kind]} <= clear HTTP/1.1 +${added[h1]} + 300: $verdict"
done
