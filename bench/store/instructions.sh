#!/bin/sh
# instructions.sh [BUILD_DIR]
# Exact instructions per operation, counted by callgrind: each operation runs
# 1000 and 11000 times, and the difference of the two totals / 10000 is the
# cost of one (start-up and set-up cancel out). The corpus shapes run 100 and
# 1100 passes over their requests; their figure is per request (site and
# categories; the benchmark loop's own part, measured with nothing
# classified, taken off), followed by the mean and the worst of the
# typical-size shapes.
set -eu
build=${1:-build}
prog="$build/bench/store_count"
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$prog" "$1" "$2" "$3" 2>&1 \
    | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for op in classify classify-plain count measure publish; do
  for cfg in typical full; do
    a=$(count $op $cfg 1000)
    b=$(count $op $cfg 11000)
    echo "$op $cfg: $(( (b - a) / 10000 )) instructions per operation"
  done
done
sum=0 shapes=0 worst=0 worstName=
for line in $("$prog" shapes | tr ' ' ':'); do
  name=${line%%:*}; rest=${line#*:}; requests=${rest%%:*}; typical=${rest#*:}
  a=$(count corpus "$name" 100)
  b=$(count corpus "$name" 1100)
  la=$(count corpus-loop "$name" 100)
  lb=$(count corpus-loop "$name" 1100)
  per=$(( ((b - a) - (lb - la)) / (1000 * requests) ))
  echo "corpus $name: $per instructions per request ($requests requests)"
  if [ "$typical" = 1 ]; then
    sum=$((sum + per)); shapes=$((shapes + 1))
    if [ "$per" -gt "$worst" ]; then worst=$per; worstName=$name; fi
  fi
done
echo "corpus typical-size shapes: mean $((sum / shapes)), worst $worst ($worstName) instructions per request"
