#!/bin/sh
# instructions.sh [BUILD_DIR]
# Exact instructions per operation, counted by callgrind: each operation runs
# 1000 and 11000 times, and the difference of the two totals / 10000 is the
# cost of one (start-up and set-up cancel out).
set -eu
build=${1:-build}
prog="$build/bench/store_count"
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$prog" "$1" "$2" "$3" 2>&1 \
    | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for op in classify classify-plain count publish; do
  for cfg in typical full; do
    a=$(count $op $cfg 1000)
    b=$(count $op $cfg 11000)
    echo "$op $cfg: $(( (b - a) / 10000 )) instructions per operation"
  done
done
