"""Keep-alive /metrics scrapes against a running service, for counting the
service's instructions per scrape: waits until it answers, scrapes once to
warm up, then COUNT times on one connection. Usage: scrape_client.py PORT COUNT [HEADER:VALUE...]"""

import http.client
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
headers = dict(h.split(":", 1) for h in sys.argv[3:])
deadline = time.monotonic() + 120
while True:
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/metrics", headers=headers)
        c.getresponse().read()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("scrape_client: the service does not answer")
        time.sleep(0.2)
for _ in range(count):
    c.request("GET", "/metrics", headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"scrape_client: status {r.status}")
