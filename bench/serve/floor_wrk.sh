#!/usr/bin/env bash
# /metrics throughput beside its floor: wrk against `bme680 serve --simulate`
# and against bench/serve/floor_server.cpp (a single-threaded epoll server
# sending a body of the exposition's size), each on 127.0.0.1 at a free
# port, at 4 and at 64 keep-alive connections. Prints a section of
# docs/serve-benchmark.md (scripts/bench-serve.sh appends it there).
#
#   bench/serve/floor_wrk.sh [BUILD_DIR] [SECONDS]   (default build/host, 10 s a run)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/host}
seconds=${2:-10}
command -v wrk >/dev/null || { echo "floor_wrk: wrk is needed (apt-get install wrk)" >&2; exit 1; }
tool=$build/app/bme680
floor=$build/bench/bme680-floor-server
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # port
    for _ in $(seq 100); do
        if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "floor_wrk: nothing listens on $1" >&2
    exit 1
}

service_port=$(free_port)
"$tool" serve --simulate --listen "127.0.0.1:$service_port" \
    --state "$work/{sensor}.state" --history "$work/{sensor}.history" >"$work/service.log" 2>&1 &
pids+=($!)
"$floor" serve 0 >"$work/floor.port" 2>"$work/floor.log" &
pids+=($!)
wait_for "$service_port"
for _ in $(seq 50); do [ -s "$work/floor.port" ] && break; sleep 0.1; done
floor_port=$(cat "$work/floor.port")
# The body the floor sends: as long as the service's.
body=$(curl -s "http://127.0.0.1:$service_port/metrics" | wc -c)

rate() {  # port, connections
    local threads=2
    [ "$2" -ge 8 ] && threads=4
    wrk -t"$threads" -c"$2" -d"${seconds}s" "http://127.0.0.1:$1/metrics" | awk '/^Requests\/sec/ {printf "%.0f", $2}'
}
declare -A r
for c in 4 64; do
    r[service$c]=$(rate "$service_port" "$c")
    r[floor$c]=$(rate "$floor_port" "$c")
done
cat <<REPORT

## A scrape against its floor

The floor is \`bench/serve/floor_server.cpp\`: one thread, epoll, every request head on a
keep-alive connection answered with the same prepared bytes (a fixed head and a body of the
exposition's size), no parsing beyond the end of the head, no deadlines, no limits, no
allocation per request. Its user-space instructions per request are counted as the scrape's
are (\`scripts/budgets.sh floor\`, a reference rather than a budget: see the Budgets section);
its throughput is measured here beside the service's, each on loopback, \`wrk\` for ${seconds} s a
run (\`bench/serve/floor_wrk.sh\`; the machine is shared, so the rates move from run to run).

| /metrics requests a second (keep-alive) | 4 connections | 64 connections |
|---|---:|---:|
| \`bme680 serve --simulate\` (a ${body}-byte exposition) | ${r[service4]} | ${r[service64]} |
| the floor (the same size of body) | ${r[floor4]} | ${r[floor64]} |

REPORT
awk -v s="${r[service4]}" -v f="${r[floor4]}" -v s64="${r[service64]}" 'BEGIN {
    printf "At 4 connections the service serves %.2f of the floor'"'"'s rate (goal: at least half); at 64, %.2f\n", s / f, s64 / s
    printf "of its own rate at 4 (goal: not below 1). Where the two rates are close, wrk and loopback TCP\n"
    printf "on the shared cores are the limit rather than either server: the instruction counts are the\n"
    printf "comparison that holds. Of a scrape'"'"'s instructions above the floor'"'"'s, most are the HTTP front'"'"'s\n"
    printf "machinery (an Asio read with its deadline timer, Beast'"'"'s head parser, the request and answer\n"
    printf "objects the routes see); the exposition itself is sent from the cache'"'"'s shared buffer, with\n"
    printf "only the live families (the HTTP counters) written per scrape.\n" }'
