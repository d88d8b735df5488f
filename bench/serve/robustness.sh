#!/bin/bash
# The service's figures under clients that never read, reloads under load,
# a password flood, a stalled disk and a dead broker, from the tests that hold them (tests/serve/
# test_hostile.py and test_reload.py, which print what they measure), and a
# history answer's instructions against its floor (history_callgrind.sh).
# Prints a Markdown section; scripts/bench-serve.sh appends it to
# docs/serve-benchmark.md. Usage: robustness.sh [TOOL]
set -euo pipefail
cd "$(dirname "$0")/../.."
tool=$(realpath "${1:-build/host/app/bme680}")
said=$(/usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/serve/test_hostile.py tests/serve/test_reload.py \
    "tests/serve/test_disk.py::test_a_slow_disk_holds_up_neither_scrapes_nor_sampling" \
    "tests/serve/test_mqtt.py::test_a_dead_broker_holds_up_neither_the_start_nor_a_reload" \
    "--tool=$tool" 2>&1) || { echo "$said" >&2; exit 1; }
# The line a test printed, without pytest's progress dots before it.
line() { grep -o -m1 "$1.*" <<<"$said" || echo "(not measured)"; }
rss=$(line "RSS ")
fds=$(line "descriptors ")
flood=$(line "[0-9]* scrapes during the flood")
stall=$(line "disk stall: ")
broker=$(line "dead broker: ")
cat <<SECTION

## Memory, reloads and passwords under attack

| measure | figure | goal |
|---|---|---|
| 480 clients (40 a second for 12 s) asking for the day's CSV, the day's JSON and a week in 4000 points, never reading; 16 sensors sampled every 0.1 s | ${rss} | within MemoryMax=256M |
| ${fds%%: *} | ${fds#*: } | flat |
| 20 clients flooding wrong passwords, then a SIGHUP | ${flood} | every scrape of the real user answered, each within 100 ms |
| a disk that takes 3 s for every history write (a shim in the test) | ${stall#disk stall: } | scrapes never wait for the disk |
| \`--mqtt\` at a broker that is not there | ${broker#dead broker: } | the start waits for no broker |

Answers are streamed: a history answer is written a piece of 16 KiB at a time, the next made
only once the last is on its way, from a sensor's points (or buckets) held at a time; a
streamed answer's kernel send buffer is capped at 64 KiB. What answers hold is taken from a
budget of 32 MiB before they start (503 with Retry-After beyond) and given back however they
end. A reload closes every descriptor but the one handing verified logins over; password
checks run one at a time on their own thread, and an address that keeps failing is shut out
(429) without a bcrypt.

### A history answer against its floor (callgrind)

Three sensors at the default interval with a week of history; the floor is a direct writer of
the same document (bench/serve/history_answer.cpp), the same buckets written with to_chars
into one string. Peak RSS is the benchmark process's, a week of three sensors in its store.

$(bench/serve/history_callgrind.sh)
SECTION
