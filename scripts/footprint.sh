#!/usr/bin/env bash
# Footprint report: builds the driver target for Cortex-M4 (-Os,
# freestanding, with the footprint image) and for armhf (-O2 and -Os),
# counts instructions per readout with callgrind (x86-64) and qemu-arm
# (armhf), counts the C++ API's bus traffic, and writes docs/footprint.md.
# With --check, fails above the budgets.
set -euo pipefail
cd "$(dirname "$0")/.."
check=""
[ "${1:-}" = "--check" ] && check="--check"
out=build/footprint
mkdir -p "$out"

cmake --preset cortex-m4 >/dev/null
cmake --build --preset cortex-m4 >/dev/null
m4_dir=build/cortex-m4/src/CMakeFiles/bme680.dir/driver

# The same target for armhf at -O2 and -Os, the driver alone.
for opt in O2 Os; do
    cmake -S . -B "$out/armhf-$opt" -G Ninja -DBME680_DRIVER_ONLY=ON -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_FLAGS="-$opt -fno-exceptions -fno-rtti" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" >/dev/null
    cmake --build "$out/armhf-$opt" --target bme680 >/dev/null
done

cmake --preset host >/dev/null
cmake --build --preset host --target bme680-readout-count bme680-readout-floor bme680-traffic-count >/dev/null
build/host/bench/bme680-traffic-count >"$out/traffic.md"
readouts=1000
collected=$(valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    --toggle-collect=bme680_get_sensor_data build/host/bench/bme680-readout-count "$readouts" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
instructions=$(python3 -c "print($collected / $readouts)")
# The straight-line floor (bench/readout_floor.cpp), counted the same way;
# it makes one call more than it is asked for.
collected=$(valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-floor.out" \
    --toggle-collect='*floor_readout*' build/host/bench/bme680-readout-floor "$readouts" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
floor=$(python3 -c "print($collected / ($readouts + 1))")

# armhf: every instruction qemu-arm executes, with 200 readouts and with none.
cmake --preset armhf >/dev/null
cmake --build --preset armhf --target bme680-readout-count bme680-readout-floor >/dev/null
armhf_count() {
    for n in 0 200; do
        qemu-arm -L /usr/arm-linux-gnueabihf -singlestep -d nochain,exec -D "$out/qemu-$n.log" \
            "build/armhf/bench/$1" "$n" >/dev/null
    done
    python3 -c "print(($(grep -c '^Trace' "$out/qemu-200.log") - $(grep -c '^Trace' "$out/qemu-0.log")) / 200)"
    rm -f "$out"/qemu-*.log
}
armhf_instructions=$(armhf_count bme680-readout-count)
armhf_floor=$(armhf_count bme680-readout-floor)

mkdir -p docs
python3 scripts/footprint.py $check \
    --m4-objs "$m4_dir"/*.obj --m4-ci "$m4_dir"/*.ci --m4-map build/cortex-m4/firmware/bme680-footprint-image.map \
    --armhf-o2 "$out"/armhf-O2/src/CMakeFiles/bme680.dir/driver/*.o \
    --armhf-os "$out"/armhf-Os/src/CMakeFiles/bme680.dir/driver/*.o \
    --instructions "$instructions" --armhf-instructions "$armhf_instructions" \
    --floor "$floor" --armhf-floor "$armhf_floor" \
    --traffic "$out/traffic.md" --out docs/footprint.md
