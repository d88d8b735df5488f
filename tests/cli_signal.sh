#!/bin/sh
# SIGTERM and SIGINT end a running `bme680 read` after the current sample:
# exit 0, every line written whole. Arguments: the command to run the tool.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for sig in TERM INT; do
    "$@" read --simulate --format json --count 0 --interval 0.05 >"$out" 2>&1 &
    pid=$!
    sleep 1
    kill -s "$sig" "$pid"
    wait "$pid"
    rc=$?
    lines=$(wc -l <"$out")
    whole=$(grep -c '^{"time":.*"air_quality_status":"[a-z_]*"}$' "$out")
    if [ "$rc" -ne 0 ] || [ "$lines" -lt 2 ] || [ "$lines" -ne "$whole" ] || [ -n "$(tail -c 1 "$out")" ]; then
        echo "SIG$sig: exit $rc, $lines lines, $whole whole"
        cat "$out"
        exit 1
    fi
    echo "SIG$sig: exit 0 after $lines whole lines"
done
