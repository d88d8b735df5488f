#!/usr/bin/env bash
# The live page's weight and its render time for a week of three sensors,
# in the real headless Chromium; writes docs/serve-page-benchmark.md.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null
cmake --build --preset host -j 4 --target bme680-cli
/usr/bin/python3 bench/page/bench_page.py build/host/web/node_modules/uplot/dist docs/serve-page-benchmark.md
