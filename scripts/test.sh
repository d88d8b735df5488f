#!/usr/bin/env bash
# Builds and runs every test: host, 32-bit ARM (armhf, under qemu-arm) and the
# sanitizer build, plain Release builds as users and packagers make them
# (g++ for the host and armhf) and a clang build, then the checks that follow
# from them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in host armhf sanitize; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # The host run's browser test makes the live page's screenshots in docs/.
    screenshots=""
    [ "$preset" = host ] && screenshots="$PWD/docs"
    # The soak test measures the service itself: natively only.
    exclude=()
    [ "$preset" = host ] || exclude=(-LE soak)
    BME680_SCREENSHOTS=$screenshots ctest --preset "$preset" -j "$jobs" "${exclude[@]}"
done

echo "=== air-quality scene charts (docs/air-quality.md)"
/usr/bin/python3 scripts/air-quality-charts.py build/host/tests/bme680-scene build/host/app/bme680 docs

echo "=== format and static analysis"
scripts/lint.sh

echo "=== firmware: the driver on an emulated Cortex-M4"
cmake --preset cortex-m4 >/dev/null
cmake --build --preset cortex-m4 -j "$jobs"
ctest --preset cortex-m4

# Plain builds: no preset, no -Werror, the compiler's own Release flags. The
# service's end-to-end tests (label serve: brokers, databases, a browser)
# and pip's packaging of the module (label packaging) ran above; here the rest.
plain() {  # name, then extra configure arguments
    local name=$1
    shift
    echo "=== $name"
    cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure -LE "serve|packaging"
}
plain release-host
plain release-armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"
plain clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBME680_WERROR=ON

echo "=== install, consumers and packages"
scripts/package-test.sh
echo "=== footprint"
scripts/footprint.sh --check
echo "=== fuzz"
scripts/fuzz.sh 60
echo "all tests passed"
