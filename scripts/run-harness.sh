#!/usr/bin/env bash
# Builds the console harness on the host and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host --target bme680-harness >/dev/null
exec build/host/app/bme680-harness
