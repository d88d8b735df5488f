#!/usr/bin/env bash
# Builds and runs every test: host, 32-bit ARM (armhf, under qemu-arm) and the
# sanitizer build, then the checks that follow from them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in host armhf sanitize; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
echo "=== install, consumers and packages"
scripts/package-test.sh
echo "=== footprint"
scripts/footprint.sh --check
echo "=== fuzz"
scripts/fuzz.sh 60
echo "all tests passed"
