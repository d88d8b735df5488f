"""A real Prometheus of the test's own on loopback: its configuration
written here, its data in the test's folder, queried through its HTTP API,
always stopped."""

import json
import os
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

from service import free_port, stop_process

PROMETHEUS = shutil.which("prometheus")


class Prometheus:
    def __init__(self, folder, config):
        """config: the text of prometheus.yml."""
        self.folder = folder
        with open(os.path.join(folder, "prometheus.yml"), "w") as f:
            f.write(config)
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = os.path.join(folder, "prometheus.log")
        self.proc = subprocess.Popen([PROMETHEUS, "--config.file", os.path.join(folder, "prometheus.yml"),
                                      "--storage.tsdb.path", os.path.join(folder, "data"),
                                      "--web.listen-address", f"127.0.0.1:{port}"],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"))

    def api(self, path, **params):
        url = self.base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)["data"]

    def query(self, expr):
        return self.api("/api/v1/query", query=expr)["result"]

    def wait_for(self, what, check, timeout=90):
        """check()'s first true value; fails with Prometheus's log after timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                got = check()
            except OSError:
                got = None
            if got:
                return got
            time.sleep(0.5)
        raise AssertionError(f"Prometheus: timed out waiting for {what}\n" + self.log()[-3000:])

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        stop_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def scrape_config(job, targets, interval, labels=None):
    """One scrape job of these host:port targets, with these target labels."""
    listed = ", ".join(f"'{t}'" for t in targets)
    pairs = ", ".join(f"{k}: '{v}'" for k, v in (labels or {}).items())
    more = f"\n        labels: {{{pairs}}}" if pairs else ""
    return (f"  - job_name: {job}\n    scrape_interval: {interval}\n"
            f"    static_configs:\n      - targets: [{listed}]{more}\n")
