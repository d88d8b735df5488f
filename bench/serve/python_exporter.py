#!/usr/bin/python3
"""What users run otherwise: a Python exporter on Debian's
python3-prometheus-client serving the same gauges as `bme680 serve`, with
the simulated sensor's figures set every period. For the benchmark only."""

import sys
import time

from prometheus_client import Counter, Gauge, start_http_server

port = int(sys.argv[1])
period = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
labels = ["sensor"]
gauges = {
    "bme680_temperature_celsius": 26.67,
    "bme680_pressure_pascals": 101179,
    "bme680_humidity_ratio": 0.49637,
    "bme680_gas_resistance_ohms": 24527,
    "bme680_dew_point_celsius": 15.27,
    "bme680_up": 1,
}
metrics = {name: Gauge(name, name.replace("_", " "), labels) for name in gauges}
last = Gauge("bme680_last_sample_timestamp_seconds", "last sample", labels)
samples = Counter("bme680_samples", "samples", labels)
start_http_server(port, addr="127.0.0.1")
while True:
    for name, value in gauges.items():
        metrics[name].labels("default").set(value)
    last.labels("default").set(time.time())
    samples.labels("default").inc()
    time.sleep(period)
