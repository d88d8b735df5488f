#!/usr/bin/env bash
# Benchmark of `bme680 serve` against what users would otherwise run, a
# Python exporter on Debian's python3-prometheus-client serving the same
# gauges, side by side on this machine, on loopback: resident memory,
# /metrics requests per second and latency under a bounded load (wrk), and
# CPU time while sampling at the default period with no requests. Writes
# docs/serve-benchmark.md. Not a test: the figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/app/bme680}
idle_s=${BME680_BENCH_IDLE:-60}
load_s=${BME680_BENCH_LOAD:-10}
for need in wrk /usr/bin/python3; do
    command -v "$need" >/dev/null || { echo "bench-serve: $need is needed (apt-get install wrk python3-prometheus-client)"; exit 1; }
done
/usr/bin/python3 -c "import prometheus_client" || { echo "bench-serve: python3-prometheus-client is needed"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }

declare -A port pid
port[native]=$(free_port)
"$tool" serve --simulate --listen "127.0.0.1:${port[native]}" 2>"$work/native.log" &
pid[native]=$!
pids+=("${pid[native]}")
port[python]=$(free_port)
/usr/bin/python3 bench/serve/python_exporter.py "${port[python]}" 10 &
pid[python]=$!
pids+=("${pid[python]}")
sleep 2

ticks=$(getconf CLK_TCK)
declare -A cpu rss anon rps lat p99
for who in native python; do
    curl -sf "http://127.0.0.1:${port[$who]}/metrics" >/dev/null || { echo "bench-serve: $who does not answer"; exit 1; }
done
# Sampling at the default period with nobody asking: CPU time, scaled to an hour.
declare -A before
for who in native python; do before[$who]=$(cpu_ticks "${pid[$who]}"); done
sleep "$idle_s"
for who in native python; do
    cpu[$who]=$(awk -v a="${before[$who]}" -v b="$(cpu_ticks "${pid[$who]}")" -v t="$ticks" -v s="$idle_s" \
        'BEGIN { printf "%.2f", (b - a) / t * 3600 / s }')
done
# Under load: 2 threads, 16 connections, for load_s seconds each, one after the other.
for who in native python; do
    wrk -t2 -c16 -d"${load_s}s" --latency "http://127.0.0.1:${port[$who]}/metrics" >"$work/$who.wrk"
    rps[$who]=$(awk '/^Requests\/sec/ {print $2}' "$work/$who.wrk")
    lat[$who]=$(awk '/^ +Latency / {print $2; exit}' "$work/$who.wrk")
    p99[$who]=$(awk '/^ +99%/ {print $2}' "$work/$who.wrk")
    rss[$who]=$(rss_kib "${pid[$who]}")
    anon[$who]=$(anon_kib "${pid[$who]}")
done

cores=$(nproc)
cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
ratio_mem=$(awk -v a="${rss[native]}" -v b="${rss[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_anon=$(awk -v a="${anon[native]}" -v b="${anon[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_rps=$(awk -v a="${rps[native]}" -v b="${rps[python]}" 'BEGIN { printf "%.1f", a / b }')
cat >docs/serve-benchmark.md <<REPORT
# bme680 serve against a Python exporter

Written by \`scripts/bench-serve.sh\` on $(date -u +%Y-%m-%d), $cores cores ($cpu_model), both
servers side by side on loopback: \`bme680 serve --simulate\` (the tool as built, one simulated
sensor, the default period of 10 s) and \`bench/serve/python_exporter.py\`, the same gauges on
Debian's python3-prometheus-client, set every 10 s. The machine is shared, so the figures move
from run to run; the ratios are what the goals are about.

| measure | bme680 serve | Python exporter | ratio | goal |
|---|---|---|---|---|
| resident memory after the load | ${rss[native]} KiB | ${rss[python]} KiB | $ratio_mem | at most 0.25 |
| of it, the process's own (anonymous: heap, stacks, written data) | ${anon[native]} KiB | ${anon[python]} KiB | $ratio_anon | |
| /metrics requests per second (wrk, 2 threads, 16 connections, ${load_s} s) | ${rps[native]} | ${rps[python]} | $ratio_rps | at least 10 |
| mean latency under that load | ${lat[native]} | ${lat[python]} | | |
| 99th percentile latency | ${p99[native]} | ${p99[python]} | | |
| CPU time per hour of sampling, no requests (measured over ${idle_s} s) | ${cpu[native]} s | ${cpu[python]} s | | nothing between samples |

Between samples the service's threads sleep on condition variables and \`sigtimedwait\`: the
sampling thread wakes at each sample's start, the main thread only for a signal (or for the
systemd watchdog, when one is set), the HTTP threads only for requests.

Most of the service's resident memory is shared libraries that Debian's cpp-httplib brings,
whether or not TLS is used: libcrypto alone keeps about 3 MiB resident after its start-up, and
libstdc++ and libc most of the rest. On a board where other programs use the same libraries,
those pages are shared; the process's own memory is the second row.
REPORT
cat docs/serve-benchmark.md
