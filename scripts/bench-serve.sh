#!/usr/bin/env bash
# Benchmark of `bme680 serve` against what users would otherwise run, a
# Python exporter on Debian's python3-prometheus-client serving the same
# gauges, side by side on this machine, on loopback: resident memory (by kind
# of page too: bench/serve/memory_kinds.py),
# /metrics requests per second and latency under a bounded load (wrk), and
# CPU time while sampling at the default period with no requests, after
# BME680_BENCH_IDLE seconds (ten minutes); then the HTTP front's figures
# (bench/serve/front_figures.py): slow and idle clients, header floods; and
# those under attack and a history answer's cost (bench/serve/robustness.sh). Writes
# docs/serve-benchmark.md. Not a test: the figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/app/bme680}
idle_s=${BME680_BENCH_IDLE:-600}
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
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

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
# After idle_s at the default period, before any load: the figures the goal is about.
declare -A rss_idle pss_idle
for who in native python; do
    rss_idle[$who]=$(rss_kib "${pid[$who]}")
    pss_idle[$who]=$(pss_kib "${pid[$who]}")
    # The same pages by kind: the program's own file, the libraries, written memory.
    /usr/bin/python3 bench/serve/memory_kinds.py "${pid[$who]}" >"$work/$who.kinds"
done
kind() { awk -F= -v k="$2" '$1 == k {print $2}' "$work/$1.kinds"; }
# The tool's text and constants: what the link laid out (app/serve_layout.txt) and all of it.
text_kib() { size -A "$tool" | awk -v s="$1" '$1 == s {printf "%d", $2 / 1024}'; }
laid_out_kib=$(nm -S --defined-only "$tool" | /usr/bin/python3 -c '
import sys
names = set(open("app/serve_layout.txt").read().split())
spans = {(w[0], w[1]) for w in (line.split() for line in sys.stdin) if len(w) == 4 and w[3] in names}
print(sum(int(size, 16) for _, size in spans) // 1024)')
# Under load: 2 threads, 16 connections, for load_s seconds each, one after the other.
for who in native python; do
    wrk -t2 -c16 -d"${load_s}s" --latency "http://127.0.0.1:${port[$who]}/metrics" >"$work/$who.wrk"
    rps[$who]=$(awk '/^Requests\/sec/ {print $2}' "$work/$who.wrk")
    lat[$who]=$(awk '/^ +Latency / {print $2; exit}' "$work/$who.wrk")
    p99[$who]=$(awk '/^ +99%/ {print $2}' "$work/$who.wrk")
    rss[$who]=$(rss_kib "${pid[$who]}")
    anon[$who]=$(anon_kib "${pid[$who]}")
done

# The front under idle, slow and flooding clients.
/usr/bin/python3 bench/serve/front_figures.py "${port[native]}" "${pid[native]}" >"$work/front"
front() { awk -F= -v k="$1" '$1 == k {print $2}' "$work/front"; }

cores=$(nproc)
cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
ratio_mem=$(awk -v a="${rss[native]}" -v b="${rss[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_idle=$(awk -v a="${rss_idle[native]}" -v b="${rss_idle[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_pss=$(awk -v a="${pss_idle[native]}" -v b="${pss_idle[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_anon=$(awk -v a="${anon[native]}" -v b="${anon[python]}" 'BEGIN { printf "%.2f", a / b }')
ratio_rps=$(awk -v a="${rps[native]}" -v b="${rps[python]}" 'BEGIN { printf "%.1f", a / b }')
# What the memory section says of the goals, from the figures measured.
rss_met=$(awk -v r="$ratio_idle" 'BEGIN { print (r <= 0.25) ? "yes" : "no" }')
pss_met=$(awk -v r="$ratio_pss" 'BEGIN { print (r <= 0.10) ? "yes" : "no" }')
if [ "$rss_met" = yes ] && [ "$pss_met" = yes ]; then
    goals="Both goals are met: Rss at $ratio_idle of the exporter's, Pss at $ratio_pss."
elif [ "$rss_met" = yes ]; then
    goals="Rss, at $ratio_idle of the exporter's, meets its goal; Pss, at $ratio_pss, does not reach 0.10, for those
pages: the way further down is less code on the serving path (the command-line and configuration
parsing that runs once at the start, CLI11's, is about a sixth of the run)."
else
    goals="Neither goal is met in this run (Rss at $ratio_idle of the exporter's, Pss at $ratio_pss): the tool's
resident pages above are what remains, with the libraries' shared code."
fi
cat >docs/serve-benchmark.md <<REPORT
# bme680 serve against a Python exporter

Written by \`scripts/bench-serve.sh\` on $(date -u +%Y-%m-%d), $cores cores ($cpu_model), both
servers side by side on loopback: \`bme680 serve --simulate\` (the tool as built, one simulated
sensor, the default period of 10 s) and \`bench/serve/python_exporter.py\`, the same gauges on
Debian's python3-prometheus-client, set every 10 s. The machine is shared, so the figures move
from run to run; the ratios are what the goals are about.

| measure | bme680 serve | Python exporter | ratio | goal |
|---|---|---|---|---|
| resident memory (VmRSS) after ${idle_s} s at the default period | ${rss_idle[native]} KiB | ${rss_idle[python]} KiB | $ratio_idle | at most 0.25 |
| proportional set size (Pss: shared pages split among their users) | ${pss_idle[native]} KiB | ${pss_idle[python]} KiB | $ratio_pss | |
| resident memory after the load | ${rss[native]} KiB | ${rss[python]} KiB | $ratio_mem | |
| of it, the process's own (anonymous: heap, stacks, written data) | ${anon[native]} KiB | ${anon[python]} KiB | $ratio_anon | |
| /metrics requests per second (wrk, 2 threads, 16 connections, ${load_s} s) | ${rps[native]} | ${rps[python]} | $ratio_rps | at least 10 |
| mean latency under that load | ${lat[native]} | ${lat[python]} | | |
| 99th percentile latency | ${p99[native]} | ${p99[python]} | | |
| CPU time per hour of sampling, no requests (measured over ${idle_s} s) | ${cpu[native]} s | ${cpu[python]} s | | nothing between samples |

Between samples the service's threads sleep: the sampling thread wakes at each sample's start,
the main thread only for a signal (or for the systemd watchdog, when one is set), the HTTP
front's one thread only when a client sends or a deadline passes.

## Memory at the default period, by kind of page

The figures of the first two rows above, after ${idle_s} s, split by what the pages hold
(\`/proc/PID/smaps\`, bench/serve/memory_kinds.py).

| KiB | bme680 serve | Python exporter | ratio | goal |
|---|---:|---:|---:|---|
| resident (Rss) | ${rss_idle[native]} | ${rss_idle[python]} | $ratio_idle | at most 0.25 |
| proportional (Pss) | ${pss_idle[native]} | ${pss_idle[python]} | $ratio_pss | at most 0.10, when the rest of Rss is shared code |
| the program's own file, resident (the tool; python3.11) | $(kind native exe_rss) | $(kind python exe_rss) | | |
| the shared libraries' pages, resident | $(kind native lib_rss) | $(kind python lib_rss) | | |
| of them, what Pss charges | $(kind native lib_pss) | $(kind python lib_pss) | | |
| written memory: heap, stacks, written data (anonymous) | $(kind native anon) | $(kind python anon) | | |

The tool's file is $(text_kib .text) KiB of code and $(text_kib .rodata) KiB of constants (debug
information is never loaded). When a program first touches a page of code, the kernel maps
the pages of the file around it too, up to 64 KiB (fault-around), so what counts is how many
64 KiB windows of the text the service touches, not how much of its code it runs. The service
runs about $laid_out_kib KiB of the code: its start (the command line, the configuration, the
sensor's start), samples before and after the heater's warm-up (five minutes, when the
air-quality index starts and the state file is first saved), the history file, each kind of
answer, a reload, the stop. Scattered among the other commands' code, that touched nearly every window, and 1.3 MiB
of text stayed resident. The link now places these functions together at the start of the
text (\`-ffunction-sections\` for every library, lld's \`--symbol-ordering-file\` with the list
app/serve_layout.txt, which scripts/serve-layout.sh writes from a callgrind profile of the
service and \`ctest -L budget\` checks against the tool as built), so the resident part of the
tool is that run of code, the constants (one run: nearly all of them), the loader's tables
(symbols, relocations) and the relocated data. Code that runs once, at the start, stays
resident but clean: the kernel takes such pages back first when memory runs short, and reads
them again from the file if they are needed.

What Rss has beyond the tool is libstdc++, libc, libm, libgcc, zlib and the loader: pages of
code shared with every other program that maps them, which Pss splits among their users. The
written memory, the part that grows with use, is the smallest part. What Pss still charges in
full is the tool's own resident file pages, which this process alone maps. $goals

Page by page (\`/proc/PID/pagemap\` against the file's sections), 20 s after the start, the
tool's resident file pages were 988 KiB with the layout: 656 KiB of text (the run of serving
code and the 64 KiB windows at its ends), 176 KiB of constants, and beside them in the same
read-only part of the file (lld puts them together, and fault-around maps them with the
constants) 44 KiB of exception tables, 44 KiB of relocations and about 50 KiB of the loader's
other tables (symbols, versions, the PLT), then 16 KiB of relocated data. Without the layout the same measure gave
1628 KiB, 1300 KiB of it text. After ten minutes the tool holds about 200 KiB more than at
20 s, which is not yet attributed page by page: the profile run past the warm-up finds no
function that ran outside the laid-out run, so it is pages other than the profiled code's
(data the warm-up reads, or the rarely read tables beside the constants) or windows that the
kernel maps around them; finding them, and less code at the start (CLI11's command-line and
configuration parsing, about a sixth of the run, built for size), are the next steps.

## The HTTP front under hostile and busy clients

| measure | figure | goal |
|---|---|---|
| fresh /metrics with 500 idle keep-alive and 100 slowloris connections open, median | $(front stall_median_ms) ms | |
| the same, 99th percentile of 1000 | $(front stall_p99_ms) ms | under 100 ms |
| context switches in 10 s with 500 idle keep-alive connections | $(front idle_switches_10s) | none |
| resident memory before four 80 MB header floods | $(front flood_before_kib) KiB | |
| at their peak | $(front flood_peak_kib) KiB | |
| after them | $(front flood_after_kib) KiB | within 8 MB of before |

A request head is held to 16 KB, so a flood is answered 431 and closed after its first 16 KB.
The slowloris connections are closed at the head deadline (10 s from their first byte).

The plain service maps neither OpenSSL nor libmosquitto: TLS, the web configuration's YAML and
bcrypt are a module loaded only with \`--web-config\` (or an https InfluxDB), libmosquitto is
loaded only for \`--mqtt\`, and readiness and the watchdog go to systemd as its notify
datagram, without libsystemd. What is left is libstdc++, libm, libc and zlib, most of it pages
of code shared with every other C++ program on the machine: Pss, which splits shared pages
among their users, is the fairer measure of what the service costs.
REPORT
bench/serve/robustness.sh "$tool" >>docs/serve-benchmark.md
# /metrics beside the floor, a single-threaded epoll server (bench/serve/floor_server.cpp).
bench/serve/floor_wrk.sh "$(dirname "$(dirname "$tool")")" "$load_s" >>docs/serve-benchmark.md
# The instruction budgets (scripts/budgets.sh), as last measured.
/usr/bin/python3 bench/budgets_doc.py bench/budgets.txt docs/serve-benchmark.md
cat docs/serve-benchmark.md
