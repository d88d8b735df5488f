"""Writes the Budgets section of docs/serve-benchmark.md from bench/budgets.txt
(scripts/budgets.sh --update): the figures measured, their budgets, and what
the peers and the floors cost beside them. The rest of the document is left
as it is; the section goes at its end when it has none yet."""
import datetime
import sys

# What each measure is, and what to compare it with.
MEASURES = [
    ("scrape", "a keep-alive `GET /metrics` as curl or wrk asks (classic text, 5.5 KB)",
     "{floor} for a single-threaded epoll server sending a body of the same size (the floor, "
     "bench/serve/floor_server.cpp); the Python exporter serves about a twelfth of the requests a second "
     "(table above)"),
    ("scrape_prometheus", "the same as Prometheus asks (OpenMetrics, gzip: 1.7 KB)",
     "the plain scrape and a gzip of the text at level 1"),
    ("sample", "a sample of one simulated sensor, per sensor",
     "the driver's readout (below) is part of it"),
    ("history", "`/api/v1/history?seconds=604800&points=1000`, three sensors with a week each",
     "46.1 M for a direct writer with `std::to_chars` (the floor, bench/serve/history_answer.cpp)"),
    ("readout", "the driver's readout (`bme680_get_sensor_data`) on the in-memory bus",
     "straight-line code (the floor, bench/readout_floor.cpp) as docs/footprint.md measures it; goal 330"),
]


def figure(n):
    return f"{n / 1e6:.1f} M" if n >= 10_000_000 else f"{n:,}"


def section(rows):
    lines = [
        "## Budgets",
        "",
        f"Measured by `scripts/budgets.sh --update` on {datetime.date.today().isoformat()}: user-space x86-64",
        "instructions under callgrind (which counts the same on a busy machine, where times do not), the host",
        "preset's build. Each budget is 10 % above the figure and lives in `bench/budgets.txt`;",
        "`ctest -L budget`, part of `scripts/test.sh`, fails above it.",
        "",
        "| measure | instructions | budget | beside it |",
        "|---|---|---|---|",
    ]
    floor = figure(rows["floor"][1]) if "floor" in rows else "unmeasured"
    for name, what, beside in MEASURES:
        if name in rows:
            budget, measured = rows[name]
            beside = beside.format(floor=floor)
            lines.append(f"| {what} | {figure(measured)} | {figure(budget)} | {beside} |")
    lines += [
        "",
        "`bench/serve_count.cpp` puts the service together as `bme680 serve --simulate` does (the store, the",
        "routes, the HTTP front on loopback on a thread of its own; no outlets), runs a fixed amount of work",
        "twice, small and large, and counts every thread but its own client's: the difference over the",
        "difference in work leaves the start-up out. A scrape and a history answer are the whole path from the",
        "request's bytes read off the socket to the answer's bytes written (parsing, routing, rendering, the",
        "process figures read from /proc, gzip where asked, the send), over 2,000 scrapes and 2 answers on one",
        "connection. A sample is the sampling thread's work, over 200 samples: the wait, the simulated",
        "sensor's register traffic (on a real bus, kernel time instead), compensation, the air-quality index,",
        "the store and the append to the history file. The history file is written first by the service's",
        "own history code, a point every 10 s for a week; reading it back is start-up and left out. Not counted",
        "anywhere: the kernel (system calls, loopback TCP). The readout is counted as docs/footprint.md counts it.",
        "Checked against the whole tool: `bme680 serve --simulate` under callgrind, scraped 100 and 1,100 times",
        "on one keep-alive connection, costs within 2 % of the scrape's figure (its sampling meanwhile included).",
        "",
    ]
    return lines


def main():
    budgets_path, doc_path = sys.argv[1], sys.argv[2]
    rows = {}
    for line in open(budgets_path, encoding="utf-8"):
        words = line.split()
        if len(words) == 3 and not line.startswith("#"):
            # The floor has no budget ("-"): a reference only.
            rows[words[0]] = (None if words[1] == "-" else int(words[1]), int(words[2]))
    doc = open(doc_path, encoding="utf-8").read().split("\n")
    start = next((i for i, line in enumerate(doc) if line == "## Budgets"), None)
    if start is None:
        while doc and doc[-1] == "":
            doc.pop()
        doc = doc + [""] + section(rows)
    else:
        end = next((i for i in range(start + 1, len(doc)) if doc[i].startswith("## ")), len(doc))
        tail = doc[end:]
        doc = doc[:start] + section(rows) + tail
    with open(doc_path, "w", encoding="utf-8") as out:
        out.write("\n".join(doc).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
