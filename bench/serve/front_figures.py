"""The HTTP front's figures for the benchmark, against a running service:
fresh /metrics latency beside 500 idle keep-alive and 100 slowloris
connections, context switches while keep-alive clients sit idle, and
resident memory around four 80 MB header floods. Prints KEY=VALUE lines.
Usage: front_figures.py PORT PID"""

import http.client
import os
import resource
import socket
import sys
import threading
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def switches():
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
    return total


def kept_alive(n):
    out = []
    for _ in range(n):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/v1/latest")
        c.getresponse().read()
        out.append(c)
    return out


idle = kept_alive(500)
slow = []
for _ in range(100):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    slow.append(c)
stop = threading.Event()


def trickle():
    while not stop.wait(1):
        for c in slow:
            try:
                c.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass


threading.Thread(target=trickle, daemon=True).start()
took = []
for _ in range(1000):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    c.getresponse().read()
    c.close()
    took.append(time.monotonic() - start)
took.sort()
print(f"stall_median_ms={took[len(took) // 2] * 1000:.2f}")
print(f"stall_p99_ms={took[int(len(took) * 0.99) - 1] * 1000:.2f}")
stop.set()
for c in slow:
    c.close()

time.sleep(1)
before = switches()
time.sleep(10)
print(f"idle_switches_10s={switches() - before}")
for c in idle:
    c.close()

time.sleep(0.5)
normal = rss_kb()


def flood():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Flood: ")
            for _ in range(80):
                c.sendall(b"a" * (1 << 20))
    except OSError:
        pass


floods = [threading.Thread(target=flood) for _ in range(4)]
for t in floods:
    t.start()
peak = normal
while any(t.is_alive() for t in floods):
    peak = max(peak, rss_kb())
    time.sleep(0.01)
time.sleep(0.5)
print(f"flood_before_kib={normal}")
print(f"flood_peak_kib={peak}")
print(f"flood_after_kib={rss_kb()}")
