#!/bin/sh
# calls.sh [BUILD_DIR]
# Instructions the shim adds to one interposed call, counted exactly by
# callgrind: each operation runs 1000 and 11000 times through the shim's
# logic with a stub as the real call; (difference / 10000) less the same for
# the stub called directly is the shim's part. Goals: an untracked
# descriptor at most 15, a read and a write of an established, classified
# connection (not its heads) at most 60. Also one whole request's exchange
# as the Apache benchmark's calls reach the shim, without Apache.
set -eu
build=${1:-build}
prog="$build/bench/shim_calls_count"
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$prog" "$1" "$2" 2>&1 \
    | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_call() { a=$(count "$1" 1000); b=$(count "$1" 11000); echo $(( (b - a) / 10000 )); }
direct=$(per_call direct-read)
echo "instructions per call added by the shim (callgrind; the stub real call costs $direct)"
for op in untracked-read untracked-write read write; do
  echo "  $op: $(( $(per_call $op) - direct ))"
done
echo "instructions per request added by the shim in a prefork process: curl's GET read, Apache's head"
echo "and file written, a keep-alive read of nothing; classified, published every fifth"
echo "  exchange: $(( $(per_call exchange) - $(per_call direct-exchange) ))"
