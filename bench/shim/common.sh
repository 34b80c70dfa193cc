# What the shim's server benchmarks share (sourced after apache2/common.sh):
# a throwaway root with its agent home and a copy of the shim, the servers
# and helpers stopped on any exit, and the root a server's shim reads.

# shim_bench_start SHIM: sets root, and masters and holders (the pids that
# finish stops: servers, and idle-connection holders), installs SHIM as
# $root/shim.so.
shim_bench_start() {
  root=$(mktemp -d /tmp/qvbench.XXXXXX)
  masters=()
  holders=()
  trap shim_bench_finish EXIT
  bench_root "$root"
  export ORMELAN_AGENT_HOME=$root/agent
  chmod -R a+rwX "$root"
  install -m 755 "$1" "$root/shim.so"
}

shim_bench_finish() {
  for p in "${holders[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${masters[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${holders[@]}" "${masters[@]}"; do wait_gone "$p" || true; done
  rm -rf "$root"
}

shim_root() {  # NAME PORT MPM -> the root the shim reads
  local sroot=$root/roots/$1
  mkdir -p "$sroot/conf" "$sroot/logs" && chmod -R 777 "$sroot"
  echo "Listen 127.0.0.1:$2" > "$sroot/conf/httpd.conf"
  echo "$3" > "$sroot/logs/.ormelan_info"
  echo "$sroot"
}
