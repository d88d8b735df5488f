#!/bin/sh
# User-space instructions the service spends on one keep-alive /metrics
# scrape, counted by callgrind: two runs of `serve --simulate`, one with a
# single warm-up scrape and one with COUNT more on the same connection; the
# difference over COUNT. Instruction counts hold on a shared machine where
# times do not. Usage: scrape_instructions.sh TOOL [COUNT] [HEADER:VALUE...]
# Prints "instructions per scrape: N"; with BUDGET set, fails above it.
set -eu
tool=$1
count=${2:-2000}
[ $# -ge 2 ] && shift 2 || shift $#
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Instructions of one run that scrapes $1 times after the warm-up.
run() {
    n=$1
    shift
    port=$(free_port)
    # A sample an hour: the first at start, then none while scraping.
    valgrind --tool=callgrind --callgrind-out-file="$work/out.$n" \
        "$tool" serve --simulate --interval 3600 --listen "127.0.0.1:$port" 2>"$work/log.$n" &
    pid=$!
    if ! /usr/bin/python3 "$here/scrape_client.py" "$port" "$n" "$@"; then
        kill "$pid"
        cat "$work/log.$n" >&2
        exit 1
    fi
    kill -TERM "$pid"
    wait "$pid" || true
    awk '/^(summary|totals):/ {print $2; exit}' "$work/out.$n"
}

base=$(run 0 "$@")
loaded=$(run "$count" "$@")
per=$(( (loaded - base) / count ))
echo "instructions per scrape: $per${BUDGET:+ (budget $BUDGET)}"
if [ -n "${BUDGET:-}" ] && [ "$per" -gt "$BUDGET" ]; then
    echo "over the budget"
    exit 1
fi
