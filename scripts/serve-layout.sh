#!/usr/bin/env bash
# Writes app/serve_layout.txt, the order in which the tool's link places the
# functions that `bme680 serve` runs: every function the service ran in a
# profile (start-up, samples, the history and state files, each kind of
# answer, a reload, the stop) goes into one run of code at the start of the
# text, ahead of the rest of the commands' code. The kernel maps a program's
# code 64 KiB around each page it faults in, so code that runs scattered
# among code that never does keeps nearly all of the text resident; laid out
# together, the service's code is resident and the rest is not (see
# docs/serve-benchmark.md, "Memory at the default period, by kind of page").
#
# The profile is callgrind's list of the functions that ran, taken from the
# tool as built, at the packaged settings (a TOML configuration with state
# and history files, the default interval) and at the benchmark's (the
# command line): a function the profile missed only lands in the text after
# them, it still links and runs. Run it again after changes to what serving
# runs, and commit the file.
#
#   scripts/serve-layout.sh [--check] [TOOL]   (default build/host/app/bme680)
#
# --check writes nothing: it profiles the tool as built and fails when the
# list's functions do not lie together in it (the link did not order them),
# or when code the service ran lies in more than two 64 KiB windows of text
# outside them (the list is out of date: each such window is resident).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=write
if [ "${1:-}" = --check ]; then
    mode=check
    shift
fi
tool=$(realpath "${1:-build/host/app/bme680}")
out=app/serve_layout.txt
if ! command -v valgrind >/dev/null; then
    echo "serve-layout: valgrind is needed" >&2
    [ "$mode" = write ] || exit 77  # a skip, for ctest
    exit 1
fi
command -v curl >/dev/null || { echo "serve-layout: curl is needed" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One profiled run: the service started with "$@" and asked for each kind of
# answer at its start and again after the heater's warm-up (300 s: the
# air-quality index and the state file's first save start then), reloaded
# (the service runs itself again, still under callgrind), stopped.
profile() (  # name, port, serve arguments...
    name=$1 port=$2
    shift 2
    HOME=$work/$name valgrind --tool=callgrind --demangle=no --trace-children=yes \
        --callgrind-out-file="$work/$name.%p.out" \
        "$tool" serve "$@" 2>"$work/$name.log" &
    pid=$!
    trap 'kill "$pid" 2>/dev/null || true' EXIT
    url=http://127.0.0.1:$port
    for _ in $(seq 600); do
        curl -sf -o /dev/null "$url/metrics" && break
        sleep 0.1
    done
    ask() {
        curl -sf -o /dev/null "$url/metrics"
        curl -sf -o /dev/null -H 'Accept: application/openmetrics-text; version=1.0.0' \
            -H 'Accept-Encoding: gzip' "$url/metrics"
        curl -sf -o /dev/null "$url/api/v1/latest"
        curl -sf -o /dev/null "$url/api/v1/history?seconds=3600&points=100"
        curl -sf -o /dev/null "$url/api/v1/history.csv?seconds=3600"
        curl -sf -o /dev/null --compressed "$url/"
        curl -sf -o /dev/null --compressed "$url/app.js"
        curl -s -o /dev/null "$url/no-such-page"
    }
    ask
    sleep "${BME680_LAYOUT_WARM_S:-320}"
    ask
    kill -HUP "$pid"
    sleep 12
    ask
    kill -TERM "$pid"
    wait "$pid" || { cat "$work/$name.log" >&2; echo "serve-layout: the $name run failed" >&2; exit 1; }
)

port=$(free_port)
mkdir -p "$work/packaged" "$work/bench"
cat >"$work/serve.toml" <<TOML
[serve]
listen = "127.0.0.1:$port"
interval = "10"
simulate = true
state = "$work/{sensor}.state"
history = "$work/{sensor}.history"
TOML
# The two at once: most of their time is the warm-up's wait.
profile packaged "$port" --config "$work/serve.toml" &
packaged=$!
port=$(free_port)
profile bench "$port" --simulate --listen "127.0.0.1:$port" &
bench=$!
wait "$packaged"
wait "$bench"

/usr/bin/python3 - "$mode" "$tool" "$out" "$work"/*.out <<'PY'
import re, subprocess, sys

mode, tool, out, profiles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
ran = set()
for path in profiles:
    names, objects, obj = {}, {}, None

    def named(table, text):
        # Callgrind compresses names: "(id) name" the first time, "(id)" after.
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table[m.group(1)]

    for line in open(path, errors="replace"):
        key, _, value = line.rstrip("\n").partition("=")
        if key == "ob":
            obj = named(objects, value)
        elif key == "cob":
            named(objects, value)
        elif key == "cfn":
            named(names, value)
        elif key == "fn":
            name = named(names, value)
            if obj == tool:
                ran.add(name.split("'")[0])
# Symbols only: unnamed code (an address) and callgrind's own entries are not.
ran = sorted(n for n in ran if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", n))
if mode == "check":
    # Each function of the tool: its address and size.
    where = {}
    nm = subprocess.run(["nm", "-S", "--defined-only", tool], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        w = line.split()
        if len(w) == 4 and w[2] in "tTwW":
            where[w[3]] = (int(w[0], 16), int(w[1], 16))
    listed = [n for n in open(out).read().split() if n in where and not n.startswith("#")]
    spans = {where[n] for n in listed}  # aliases share one
    lo = min(a for a, _ in spans)
    hi = max(a + size for a, size in spans)
    size = sum(size for _, size in spans)
    # Between them only alignment, no other function (a few bytes of them at most).
    among = sum(size for a, size in set(where.values()) - spans if lo <= a < hi)
    if among > (hi - lo) // 50:
        sys.exit(f"serve-layout: the {len(spans)} functions of {out} ({size} bytes) lie among {among} bytes "
                 f"of other code in {tool}: the link did not place them together")
    outside = sorted((where[n][0], n) for n in ran if n in where and not lo <= where[n][0] < hi)
    windows = {a // 65536 for a, _ in outside}
    print(f"serve-layout: {len(spans)} functions, {size} bytes together; {len(outside)} functions that ran lie "
          f"outside them, in {len(windows)} windows of 64 KiB")
    if len(windows) > 2:
        for a, n in outside:
            print(f"  {a:#x} {n}")
        sys.exit("serve-layout: the list is out of date: run scripts/serve-layout.sh and commit " + out)
    sys.exit(0)
lines = ["# Written by scripts/serve-layout.sh: the functions `bme680 serve` runs, which the",
         "# link places together ahead of the rest of the text (lld's --symbol-ordering-file)."]
lines += ran + [""]
open(out, "w").write("\n".join(lines))
print(f"serve-layout: {len(ran)} functions in {out}")
PY
