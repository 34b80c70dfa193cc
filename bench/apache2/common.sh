# Shared by the Apache benchmarks: a throwaway server root with a 512-byte
# static file under the URIs of the two benchmark configurations, httpd.conf
# variants with and without the module, and the configuration pushes through
# the reporters (the Java agent program of the tests).
#
# The two configurations (the store engine's benchmark configurations):
#  typical: 2 sites with 2 aliases each, 5 categories of 2 patterns;
#           host an alias of the second site.
#  full:    10 sites with 6 aliases each, 15 categories of 6 patterns of up
#           to 6 parts; host the last alias of the last site, the URI matching
#           a few categories late in the list.

APACHE=/usr/sbin/apache2
APACHE_MODULES=/usr/lib/apache2/modules
TYPICAL_HOST=www2.example.org
TYPICAL_URI='/shop/cart/view.jsp?item=42'
FULL_HOST=www5.site9.example.com
FULL_URI=/shop/k12/k13/item/k14/view.do

bench_check() {
  local build=$1
  for need in "$APACHE" "$build/lib/mod_qv22.so" "$build/java/qvagent.jar" "$build/java/qvagentdriver.jar"; do
    [ -e "$need" ] || { echo "bench: $need is missing (build first)" >&2; exit 1; }
  done
}

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# bench_root DIR: document root with the 512-byte file under both URIs.
bench_root() {
  local root=$1
  mkdir -p "$root"/{conf,logs,htdocs/shop/cart,htdocs/shop/k12/k13/item/k14,agent/config,agent/data,agent/logs}
  chmod 755 "$root"
  head -c 512 /dev/zero | tr '\0' 'x' > "$root/htdocs/shop/cart/view.jsp"
  cp "$root/htdocs/shop/cart/view.jsp" "$root/htdocs/shop/k12/k13/item/k14/view.do"
}

# bench_conf ROOT NAME PORT MPM WITH_MODULE(0|1) BUILD [extra lines]
bench_conf() {
  local root=$1 name=$2 port=$3 mpm=$4 module=$5 build=$6 extra=${7:-}
  local user=
  [ "$(id -u)" -eq 0 ] && [ -z "${BENCH_UNPRIVILEGED:-}" ] && user=$'User www-data\nGroup www-data'
  local load=
  # A copy in the server root: an unprivileged server may not reach the build tree.
  if [ "$module" = 1 ]; then
    mkdir -p "$root/modules"
    install -m 755 "$build/lib/mod_qv22.so" "$root/modules/mod_qv22.so"
    load="LoadModule qv2_module $root/modules/mod_qv22.so"
  fi
  mkdir -p "$root/logs/$name"
  cat > "$root/conf/$name.conf" <<CONF
ServerRoot "$root"
Listen 127.0.0.1:$port
ServerName 127.0.0.1
PidFile logs/$name/httpd.pid
DefaultRuntimeDir logs/$name
Mutex file:$root/logs/$name default
ErrorLog logs/$name/error.log
LogLevel warn
LoadModule mpm_${mpm}_module $APACHE_MODULES/mod_mpm_${mpm}.so
LoadModule authz_core_module $APACHE_MODULES/mod_authz_core.so
$load
$user
DocumentRoot "$root/htdocs"
<Directory "$root/htdocs">
  Require all granted
</Directory>
KeepAlive On
MaxKeepAliveRequests 0
$extra
CONF
}

# push_config BUILD INFO_FILE typical|full: pushes through the reporters.
push_config() {
  local build=$1 info=$2 which=$3
  local cmds="info $info"$'\n'
  if [ "$which" = typical ]; then
    local cats='images=/images/*|*.gif;shop=/shop/*|/cart/*;java=*.jsp|*.do;api=/api/*|/rest/*;static=/static/*|*.css'
    cmds+="push 0 2 www.acme.com acme.com,shop.acme.com $cats"$'\n'
    cmds+="push 1 2 www.example.org example.org,www2.example.org $cats"$'\n'
  else
    local s k a cats aliases
    for s in $(seq 0 9); do
      aliases=
      for a in $(seq 0 5); do aliases+="${aliases:+,}www$a.site$s.example.com"; done
      cats=
      for k in $(seq 0 14); do
        cats+="${cats:+;}category$k=/area$k/*/page*.jsp|/static$k/*.css|*.k$k|/api/v$k/*/items/*/detail*|/exact/path$k.html|*/k$k/*"
      done
      cmds+="push $s 10 site$s.example.com $aliases $cats"$'\n'
    done
  fi
  local out
  out=$(printf '%s' "$cmds" | java -Djava.library.path="$build/lib" \
          -cp "$build/java/qvagent.jar:$build/java/qvagentdriver.jar" QvAgentDriver)
  if printf '%s\n' "$out" | grep -q '^fail'; then
    echo "bench: configuration push failed: $out" >&2
    return 1
  fi
}

# Command prefix that runs a program as www-data when started as root, so that
# a server in single-process mode (-X), which never changes user itself, owns
# what it creates and can remove it at exit.
SERVER_USER_PREFIX=()
if [ "$(id -u)" -eq 0 ]; then
  SERVER_USER_PREFIX=(setpriv --reuid=www-data --regid=www-data --clear-groups)
fi

wait_port() {
  local port=$1 pidfile=$2
  for _ in $(seq 600); do
    [ -s "$pidfile" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

wait_gone() {
  local pid=$1
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# bench_report WHAT BASE_TYPICAL WITH_TYPICAL BASE_FULL WITH_FULL
# Prints instructions per request without and with WHAT ("module", "shim"),
# after checking that every run gave a figure.
bench_report() {
  local what=$1 v
  shift
  for v in "$@"; do
    [[ "$v" =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || { echo "bench: a run failed" >&2; exit 1; }
  done
  pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b - a) * 100.0 / a }'; }
  echo "instructions per request (callgrind, apache2 -X prefork, 512-byte file, keep-alive)"
  echo "  typical: without $what $1, with $what $2 ($(pct "$1" "$2"))"
  echo "  full:    without $what $3, with $what $4 ($(pct "$3" "$4"))"
}
