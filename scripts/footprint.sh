#!/usr/bin/env bash
# Footprint report: builds the driver for Cortex-M4 (-Os, freestanding) and
# armhf (-O2, -Os), counts instructions per readout with callgrind, and writes
# docs/footprint.md. With --check, fails above the size and stack budgets.
set -euo pipefail
cd "$(dirname "$0")/.."
check=""
[ "${1:-}" = "--check" ] && check="--check"

cmake --preset cortex-m4 >/dev/null
cmake --build --preset cortex-m4 >/dev/null
m4_dir=build/cortex-m4/src/CMakeFiles/bme680.dir

out=build/footprint
mkdir -p "$out"
for opt in O2 Os; do
    arm-linux-gnueabihf-g++ -std=c++20 -"$opt" -fno-exceptions -fno-rtti -Iinclude \
        -c src/bme680.cpp -o "$out/armhf-$opt.o"
done

cmake --preset host >/dev/null
cmake --build --preset host --target bme680-readout-count bme680-traffic-count >/dev/null
build/host/bench/bme680-traffic-count >"$out/traffic.md"
readouts=1000
collected=$(valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    --toggle-collect=bme680_get_sensor_data build/host/bench/bme680-readout-count "$readouts" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
instructions=$(python3 -c "print($collected / $readouts)")

mkdir -p docs
python3 scripts/footprint.py $check \
    --m4-obj "$m4_dir/bme680.cpp.obj" --m4-ci "$m4_dir/bme680.cpp.ci" \
    --armhf-o2 "$out/armhf-O2.o" --armhf-os "$out/armhf-Os.o" \
    --instructions "$instructions" --traffic "$out/traffic.md" --out docs/footprint.md
