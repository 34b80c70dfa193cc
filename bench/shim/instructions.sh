#!/bin/sh
# instructions.sh [BUILD_DIR]
# Exact instructions per head parsed, counted by callgrind: each operation runs
# 1000 and 11000 times, and the difference of the two totals / 10000 is the
# cost of one (start-up cancels out). The memchr lines are the line-by-line
# memchr walk over the same head, for comparison. request and response are a
# browser's GET and a 200 head; curl-request and apache-response the heads
# exchanged in the Apache benchmarks.
set -eu
build=${1:-build}
prog="$build/bench/shim_count"
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$prog" "$1" "$2" 2>&1 \
    | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for op in request memchr-request response memchr-response curl-request memchr-curl-request \
          apache-response memchr-apache-response; do
  a=$(count $op 1000)
  b=$(count $op 11000)
  echo "$op: $(( (b - a) / 10000 )) instructions per head ($("$prog" $op 1 | sed 's/: \([0-9]*\) bytes.*/: \1 bytes/;s/.*: //'))"
done
