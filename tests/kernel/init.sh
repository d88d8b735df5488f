#!/bin/sh
# /init of the test VM: loads i2c-dev and i2c-stub (register files at 0x76
# and 0x77 on /dev/i2c-0), preloads 0x77 with a BME680's identification,
# calibration and field data and 0x76 with a foreign chip, runs the armhf
# bme680 tool against them through the real i2c-dev ioctls, and prints one
# marker line with the outcome.
export PATH=/bin
export LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

failures=0
fail() {
    echo "KERNEL-TEST FAIL: $*"
    failures=$((failures + 1))
}

insmod /lib/i2c-dev.ko || fail "insmod i2c-dev"
insmod /lib/i2c-stub.ko chip_addr=0x76,0x77 || fail "insmod i2c-stub"
[ -c /dev/i2c-0 ] || fail "/dev/i2c-0 missing"

poke_at() {  # address, register, then bytes for consecutive registers
    addr=$1
    reg=$(($2))
    shift 2
    for byte in "$@"; do
        i2cset -y 0 "$addr" "$(printf '0x%02x' "$reg")" "0x$byte" || fail "i2cset $addr $reg"
        reg=$((reg + 1))
    done
}
poke() { poke_at 0x77 "$@"; }
# A foreign chip at 0x76: another identification byte, some state of its own.
poke_at 0x76 0xD0 58
poke_at 0x76 0xE0 00
poke_at 0x76 0x72 05 aa 3c
poke_at 0x76 0xF4 27 a0
poke 0x89 c0 6c 67 03 2f 50 90 ec d6 58 ff 2a 1e a9 ff 36 1e 00 00 c7 ef 45 f8 1e 01
poke 0xE1 40 ce 27 00 2d 14 78 9c 18 66 8e ab e2 12 10 00
poke 0x1D 80 00 4f ba 90 7a b9 40 4c 3b 80 00 00 dc 78
poke 0xD0 61

expect() {  # name, expected exit code, pattern the output must hold, command...
    name=$1 code=$2 pattern=$3
    shift 3
    out=$("$@" 2>&1)
    rc=$?
    echo "--- $name (exit $rc)"
    echo "$out"
    [ "$rc" -eq "$code" ] || fail "$name: exit $rc, expected $code"
    echo "$out" | grep -q -- "$pattern" || fail "$name: output lacks '$pattern'"
}

i2cdump -y 0 0x76 b >/tmp/foreign-before || fail "i2cdump 0x76"

expect info 0 "temp_c1     26136" /bin/bme680 info --bus 0 --address 0x77
expect info-pres 0 "pres_c8     -4153" /bin/bme680 info --bus 0 --address 0x77
expect read 0 '"temperature_c":26.67,"pressure_hpa":1011.79,"humidity_pct":49.637,"gas_ohm":24527' \
    /bin/bme680 read --bus 0 --address 0x77 --format json --count 2 --interval 0
lines=$(/bin/bme680 read --bus 0 --address 0x77 --format json --count 2 --interval 0 | grep -c '"gas_ohm":24527')
[ "$lines" -eq 2 ] || fail "read: $lines of 2 samples"
# Probing passes over the foreign chip at 0x76 without writing to it.
expect auto 0 "26.67 °C  1011.79 hPa  49.637 %RH  24527 ohm" /bin/bme680 read --bus /dev/i2c-0
expect auto-info 0 "address: 0x77" /bin/bme680 info --bus 0
expect foreign-fixed 69 "the chip at 0x76 on /dev/i2c-0 answers with identification byte 0x58: a different part" \
    /bin/bme680 info --bus 0 --address 0x76
i2cdump -y 0 0x76 b >/tmp/foreign-after || fail "i2cdump 0x76 after"
if cmp /tmp/foreign-before /tmp/foreign-after; then
    echo "--- foreign chip at 0x76 unchanged"
else
    fail "the foreign chip's registers changed"
fi
# Air quality on the real chip's bus: the estimate in the output, the state file told.
expect air-quality 0 '"air_quality_index":100,"air_quality_static_index":null,"air_quality_confidence":0,"voc_equivalent_ppm":null,"co2_equivalent_ppm":null,"air_quality_status":"warming_up"' \
    /bin/bme680 read --bus 0 --address 0x77 --format json --state /tmp/room.state
expect air-quality-state 0 "the air-quality state /tmp/room.state does not exist yet" \
    /bin/bme680 read --bus 0 --address 0x77 --state /tmp/room.state
expect empty-address 69 "no device answers at 0x50 on /dev/i2c-0" /bin/bme680 read --bus 0 --address 0x50
expect missing-bus 69 "cannot open /dev/i2c-9: No such file or directory" /bin/bme680 read --bus 9

# A fixed rate: samples start 500 ms apart, whatever each one takes.
/bin/bme680 read --bus 0 --format json --count 4 --interval 0.5 >/tmp/rate.json || fail "fixed rate: exit $?"
sed -n 's/^{"time":"[^T]*T\([0-9]*\):\([0-9]*\):\([0-9]*\)\.\([0-9]*\)Z".*/\1 \2 \3 \4/p' /tmp/rate.json >/tmp/rate.txt
echo "--- fixed rate: $(tr '\n' ' ' </tmp/rate.txt)"
previous=""
count=0
while read -r h m sec ms; do
    # Leading zeros would read as octal.
    h=${h#0} m=${m#0} sec=${sec#0}
    ms=$(echo "$ms" | sed 's/^0*\(.\)/\1/')
    now=$(((h * 3600 + m * 60 + sec) * 1000 + ms))
    if [ -n "$previous" ]; then
        gap=$((now - previous))
        [ "$gap" -ge 450 ] && [ "$gap" -le 600 ] || fail "fixed rate: samples $gap ms apart, not 500"
    fi
    previous=$now
    count=$((count + 1))
done </tmp/rate.txt
[ "$count" -eq 4 ] || fail "fixed rate: $count of 4 samples"

poke 0xD0 60
expect wrong-chip 69 "identification byte 0x60: a different part" /bin/bme680 info --bus 0 --address 0x77
expect wrong-chip-auto 69 "no BME680 on /dev/i2c-0: 0x76 answers with identification byte 0x58, 0x77 answers with identification byte 0x60" \
    /bin/bme680 info --bus 0

# The service: the stub goes away and comes back while it runs; it reports
# the sensor down, then up again, without restarting.
poke 0xD0 61
ip link set lo up || fail "loopback"
/bin/bme680 serve --bus 0 --address 0x77 --interval 0.5 --listen 127.0.0.1:9680 2>/tmp/serve.log &
serve_pid=$!
metric() { wget -q -O - http://127.0.0.1:9680/metrics 2>/dev/null | grep -F "$1"; }
wait_for() {  # what, pattern, seconds
    n=0
    while [ "$n" -lt "$(($3 * 4))" ]; do
        metric "$2" >/dev/null && { echo "--- serve: $1"; return 0; }
        sleep 0.25
        n=$((n + 1))
    done
    fail "serve: $1 never seen ($2)"
    return 1
}
wait_for "sensor up" 'bme680_up{sensor="default"} 1' 30
metric 'bme680_temperature_celsius{sensor="default"} 26.67' >/dev/null || fail "serve: temperature"
metric 'bme680_air_quality_index{sensor="default"} 100' >/dev/null || fail "serve: air-quality index"
# The bus device is closed between samples: the unload succeeds between two.
removed=""
for try in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    rmmod i2c_stub 2>/dev/null && removed=yes && break
    sleep 0.1
done
[ -n "$removed" ] || fail "rmmod i2c-stub while the service runs"
wait_for "sensor down after rmmod" 'bme680_up{sensor="default"} 0' 20
metric 'bme680_errors_total{sensor="default",kind="no_device"}' >/dev/null || fail "serve: no_device errors counted"
metric 'bme680_temperature_celsius{' >/dev/null && fail "serve: a temperature while down"
insmod /lib/i2c-stub.ko chip_addr=0x76,0x77 || fail "insmod i2c-stub again"
poke 0x89 c0 6c 67 03 2f 50 90 ec d6 58 ff 2a 1e a9 ff 36 1e 00 00 c7 ef 45 f8 1e 01
poke 0xE1 40 ce 27 00 2d 14 78 9c 18 66 8e ab e2 12 10 00
poke 0x1D 80 00 4f ba 90 7a b9 40 4c 3b 80 00 00 dc 78
# Another chip comes back: the same readings, but its own gas range error.
poke 0x04 10
poke 0xD0 61
wait_for "sensor up again" 'bme680_up{sensor="default"} 1' 90
metric 'bme680_temperature_celsius{sensor="default"} 26.67' >/dev/null || fail "serve: temperature after it came back"
kill -TERM "$serve_pid"
wait "$serve_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "serve: exit $rc after SIGTERM"
echo "--- serve log"
cat /tmp/serve.log
grep -q "sensor default is another chip now (cal-" /tmp/serve.log || fail "serve: a swapped chip's air quality is not learned anew"

echo "BME680-KERNEL-TEST-STATUS=$failures"
poweroff -f
