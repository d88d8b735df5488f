#!/bin/sh
# `bme680 read --interval 1` sleeps between samples in one wait: at most two
# voluntary context switches a sample (the wait, and the sensor's own
# measurement time). Counted over a window after the start, so that what the
# start costs (loading, first page faults) stays out; a polling sleep (50 ms
# slices) makes about twenty a sample. Arguments: the command to run the tool.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" read --simulate --format json --count 0 --interval 1 >"$out" 2>&1 &
pid=$!
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$pid/status"; }
sleep 1.5
first=$(switches)
before=$(wc -l <"$out")
sleep 4
last=$(switches)
after=$(wc -l <"$out")
kill -s TERM "$pid"
wait "$pid"
samples=$((after - before))
switched=$((last - first))
echo "$samples samples, $switched voluntary context switches between them"
if [ "$samples" -lt 3 ] || [ "$switched" -gt $((2 * samples + 6)) ]; then
    echo "more than two wake-ups a sample"
    exit 1
fi
