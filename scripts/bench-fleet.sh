#!/usr/bin/env bash
# The fleet bench at full size: N stations (default 10, 100 and 500) into
# one Prometheus, broker and database, with a part remote-writing to a
# second Prometheus; what the servers cost per station and what each outlet
# costs a station. Writes docs/fleet-bench.json and docs/fleet-prometheus.svg,
# the figures docs/fleet.md quotes.
# Usage: scripts/bench-fleet.sh [SIZE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target bme680-cli bme680-web
# Many stations: descriptors and processes beyond a login's defaults.
ulimit -n 65536 2>/dev/null || true
exec /usr/bin/python3 tests/fleet/bench.py "$PWD/build/host/app/bme680" docs "$@"
