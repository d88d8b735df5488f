#!/usr/bin/env bash
# Builds and runs every test: host, 32-bit ARM (armhf, under qemu-arm) and the
# sanitizer build, plain Release builds as users and packagers make them
# (g++ for the host and armhf) and a clang build, then the checks that follow
# from them.
#
# Side by side: while one build's tests run, the next build compiles. The
# builds run at the lowest priority, so that the tests, some of which keep
# time, get the processor first; the test runs themselves take turns (a lock),
# so that no two of them contend. Each test run's output is kept in
# build/test-logs and shown when it has ended.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
build() { nice -n 19 "$@"; }

# A test run in the background, after the one before it has ended.
runs=()
run_tests() {  # name, then the command
    local name=$1
    shift
    (
        flock 9
        echo "=== $name: started $(date +%T)"
        rc=0
        # Without the lock's descriptor: a program it leaves behind must
        # not hold the lock.
        "$@" 9>&- || rc=$?
        echo "=== $name: ended $(date +%T) with $rc"
        echo "$rc" >"$logs/$name.rc"
    ) 9>"$logs/lock" >"$logs/$name.log" 2>&1 &
    runs+=("$name")
}
# Waits for every test run, shows its output, and fails if any failed.
finish_tests() {
    wait
    local failed=()
    for name in "${runs[@]}"; do
        cat "$logs/$name.log"
        [ "$(cat "$logs/$name.rc" 2>/dev/null || echo 1)" = 0 ] || failed+=("$name")
    done
    if [ "${#failed[@]}" -gt 0 ]; then
        # Again at the end, where a reader of only the last lines looks:
        # what each failed run said last, and the failures it named.
        for name in "${failed[@]}"; do
            echo "=== $name failed: the failures it named"
            grep -E '^(FAILED|ERROR) |\*\*\*Failed|\*\*\*Timeout|\(Failed\)|\(Timeout\)|Error: |AssertionError' \
                "$logs/$name.log" | head -40 || true
            echo "=== $name failed: its last lines"
            tail -n 40 "$logs/$name.log"
        done
        echo "failed: ${failed[*]}"
        exit 1
    fi
}
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

for preset in host armhf sanitize; do
    echo "=== $preset: build"
    cmake --preset "$preset" >/dev/null
    build cmake --build --preset "$preset" -j "$jobs"
    # The host run's browser test makes the live page's screenshots in docs/.
    screenshots=""
    [ "$preset" = host ] && screenshots="$PWD/docs"
    # The soak test measures the service itself, the fleet runs many of them
    # and the alert path tests the rules: natively only.
    exclude=()
    [ "$preset" = host ] || exclude=(-LE "soak|fleet|native")
    run_tests "$preset" env BME680_SCREENSHOTS="$screenshots" ctest --preset "$preset" -j "$jobs" "${exclude[@]}"
    # What needs the host and armhf builds, in line while the rest builds.
    if [ "$preset" = armhf ]; then
        run_tests packages scripts/package-test.sh
    fi
done
run_tests fuzz scripts/fuzz.sh 60

run_tests charts /usr/bin/python3 scripts/air-quality-charts.py build/host/tests/bme680-scene build/host/app/bme680 docs

echo "=== format and static analysis"
build scripts/lint.sh

echo "=== firmware: the driver on an emulated Cortex-M4: build"
cmake --preset cortex-m4 >/dev/null
build cmake --build --preset cortex-m4 -j "$jobs"
run_tests cortex-m4 ctest --preset cortex-m4
# After the Cortex-M4 build, which it reads (and would otherwise build too).
run_tests footprint scripts/footprint.sh --check

# Plain builds: no preset, no -Werror, the compiler's own Release flags. The
# service's end-to-end tests (label serve: brokers, databases, a browser)
# and pip's packaging of the module (label packaging) ran above; here the rest.
plain() {  # name, then extra configure arguments
    local name=$1
    shift
    echo "=== $name: build"
    cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    build cmake --build "build/$name" -j "$jobs"
    run_tests "$name" ctest --test-dir "build/$name" -j "$jobs" --output-on-failure -LE "serve|packaging"
}
plain release-host
plain release-armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"
plain clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBME680_WERROR=ON

finish_tests
echo "all tests passed"
