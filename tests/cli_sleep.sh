#!/bin/sh
# `bme680 read --interval 1` sleeps between samples in one wait: at most two
# voluntary context switches a sample (the wait, and the sensor's own
# measurement time), with room for the start. Arguments: the command to run
# the tool.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" read --simulate --format json --count 0 --interval 1 >"$out" 2>&1 &
pid=$!
sleep 4.5
switches=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$pid/status")
kill -s TERM "$pid"
wait "$pid"
samples=$(wc -l <"$out")
echo "$samples samples, $switches voluntary context switches"
if [ "$samples" -lt 3 ] || [ "$switches" -gt $((2 * samples + 10)) ]; then
    echo "more than two wake-ups a sample"
    exit 1
fi
