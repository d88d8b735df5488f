#!/usr/bin/env bash
# Mutation run: applies each mutation below (a file, its exact original text
# and a replacement) to a scratch copy of the tree, builds it incrementally,
# runs the fast tests (every unit-test binary, then the quick Python tests)
# and reverts it. A mutation that some test fails on is killed; one that
# every test passes survived. Prints the kills per area and overall.
#
# Not part of scripts/test.sh: a full run builds every mutation, about half an
# hour on four cores.
#
#   scripts/mutate.sh [-j N] [--area driver,station,...] [--scratch DIR] [--keep] [--list]
#
#   -j N        build parallelism (default 4)
#   --area A,B  only these areas: driver station air_quality outlets http python
#   --scratch D the scratch copy (default: a fresh directory under /tmp); an
#               existing one is synced and its build reused
#   --keep      leave the scratch copy for the next run
#   --list      print the mutations and exit
#
# Original text that is not found (the code moved on) is reported as stale
# and not counted; update its line below.
set -euo pipefail
# The whole script is read before it runs (main below), so that editing it
# during a run cannot change the run.
main() {
cd "$(dirname "$0")/.."
src=$PWD

jobs=4
areas=""
scratch=""
keep=0
list=0
while [ $# -gt 0 ]; do
    case "$1" in
        -j) jobs=$2; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        --area) areas=$2; shift 2 ;;
        --scratch) scratch=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --list) list=1; shift ;;
        -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
        *) echo "mutate.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

# One mutation a line: area ||| file ||| original ||| replacement.
mutations=$(cat <<'EOF'
driver ||| src/driver/compensate.hpp ||| const int32_t offset = raw / 8 - c.temp_c1 * 2; ||| const int32_t offset = raw / 16 - c.temp_c1 * 2;
driver ||| src/driver/compensate.hpp ||| return arith::sat16((c.fine_temp * 5 + 128) / 256); ||| return arith::sat16((c.fine_temp * 5) / 256);
driver ||| src/driver/compensate.hpp ||| const int32_t t = fine / 2 - 64000; ||| const int32_t t = fine / 2 - 64001;
driver ||| src/driver/compensate.hpp ||| offset += int64_t{t} * c.pres_c5 * 2; ||| offset += int64_t{t} * c.pres_c5 * 4;
driver ||| src/driver/compensate.hpp ||| const int32_t p = quotient * 2; ||| const int32_t p = quotient * 2 + 1;
driver ||| src/driver/compensate.hpp ||| return p + (a + b + cube + c.pres_c7 * 128) / 16; ||| return p + (a + b + cube + c.pres_c7 * 64) / 16;
driver ||| src/driver/compensate.hpp ||| temp * c.hum_c3 / 200; ||| temp * c.hum_c3 / 100;
driver ||| src/driver/compensate.hpp ||| return h > 100000u ? 100000u : h; ||| return h > 99999u ? 99999u : h;
driver ||| src/driver/compensate.hpp ||| 1340 + 5 * int32_t{dev->calib.range_error} ||| 1340 + 4 * int32_t{dev->calib.range_error}
driver ||| src/driver/compensation.cpp ||| 2130303777u ||| 2130303778u
driver ||| src/driver/compensation.cpp ||| 8000000u,   4000000u, ||| 8000000u,   4000001u,
driver ||| src/driver/compensation.cpp ||| 2126008810u, 2147483647u, 2147483647u}; ||| 2126008811u, 2147483647u, 2147483647u};
driver ||| src/driver/compensation.cpp ||| 2143188679u ||| 2143188680u
driver ||| src/driver/compensation.cpp ||| 1000000u,    500000u, ||| 1000000u,    500001u,
driver ||| src/driver/compensation.cpp ||| target_c > 400 ? 400 : target_c; ||| target_c > 401 ? 401 : target_c;
driver ||| src/driver/compensation.cpp ||| while (duration_ms > 63) { ||| while (duration_ms > 64) {
driver ||| src/driver/compensation.cpp ||| t += 1908u + 2385u + 500u; ||| t += 1908u + 2385u + 400u;
driver ||| src/driver/measurement.cpp ||| field_get(XLSB_VALUE, r[2]) ||| static_cast<uint8_t>(r[2] & 0x0F)
driver ||| src/driver/measurement.cpp ||| const uint32_t raw_temp = raw20(TEMP_MSB); ||| const uint32_t raw_temp = raw20(TEMP_MSB) & ~0x0Fu;
driver ||| src/driver/internal.hpp ||| inline constexpr uint8_t kReadoutTries = 10; ||| inline constexpr uint8_t kReadoutTries = 9;
driver ||| src/driver/internal.hpp ||| inline constexpr uint16_t kMaxSleepRequests = 500; ||| inline constexpr uint16_t kMaxSleepRequests = 50;
driver ||| src/driver/internal.hpp ||| inline constexpr uint8_t kMaxWriteRegs = 19; ||| inline constexpr uint8_t kMaxWriteRegs = 20;
driver ||| src/driver/access.cpp ||| if (wanted == dev->spi_page) { ||| if (wanted == dev->spi_page && reg == 0xFF) {
driver ||| src/driver/access.cpp ||| dev->spi_page = BME680_SPI_PAGE_UNKNOWN; ||| dev->spi_page = wanted;
driver ||| src/driver/regs.hpp ||| constexpr Field CTRL_MEAS_OSRS_P{0x1C}; ||| constexpr Field CTRL_MEAS_OSRS_P{0x0C};
driver ||| src/driver/regs.hpp ||| constexpr Field GAS_R_LSB_RANGE{0x0F}; ||| constexpr Field GAS_R_LSB_RANGE{0x07};
driver ||| src/driver/regs.hpp ||| constexpr Field RANGE_ERROR_VALUE{0xF0}; ||| constexpr Field RANGE_ERROR_VALUE{0x70};
driver ||| src/driver/startup.cpp ||| c.pres_c6 = b.s8_at(PAR_P6); ||| c.pres_c6 = b.s8_at(PAR_P7);
driver ||| src/driver/settings.cpp ||| {SELECT_HUM_OS, SELECT_HUM_OS, CTRL_HUM, CTRL_HUM_OSRS_H, 5, kHumOs}, ||| {SELECT_HUM_OS, SELECT_HUM_OS, CTRL_HUM, CTRL_HUM_OSRS_H, 6, kHumOs},
driver ||| src/driver/settings.cpp ||| if (*value > max) { ||| if (*value >= max) {
driver ||| src/cxx/sensor.cpp ||| constexpr uint32_t kCycleUs = 1963; ||| constexpr uint32_t kCycleUs = 1936;
driver ||| src/cxx/sensor.cpp ||| const bool rewrite = !written_ || *written_ != s; ||| const bool rewrite = !written_;
driver ||| src/cxx/sensor.cpp ||| dev_.heater.heater_off = s.gas ? 0 : 8; ||| dev_.heater.heater_off = 0;
driver ||| src/cxx/sensor.cpp ||| m.humidity_pct = m.raw.humidity / 1000.0; ||| m.humidity_pct = m.raw.humidity / 100.0;
driver ||| src/sim/simulated_sensor.cpp ||| const uint32_t us = cycles * 1963u + 1908u + 2385u + 500u; ||| const uint32_t us = cycles * 1963u + 1908u + 2385u + 400u;
driver ||| src/sim/simulated_sensor.cpp ||| if (value == RESET_CMD) { ||| if (value != RESET_CMD) {
station ||| src/station/sampling.cpp ||| return std::max(previous_start + period, now); ||| return std::max(previous_start, now) + period;
station ||| src/station/sample.cpp ||| std::pow(pressure_hpa / sea_level_hpa, 1.0 / 5.255) ||| std::pow(pressure_hpa / sea_level_hpa, 1.0 / 5.25)
station ||| src/station/sample.cpp ||| std::log(std::max(rh_pct, 0.01) / 100.0) ||| std::log(std::max(rh_pct, 0.1) / 100.0)
station ||| src/station/sample.cpp ||| std::abs(*m.temperature_c - settings.ambient_c) >= 1.0 ||| std::abs(*m.temperature_c - settings.ambient_c) >= 2.0
station ||| src/station/sample.cpp ||| std::clamp(*m.temperature_c, -40.0, 85.0) ||| std::clamp(*m.temperature_c, -40.0, 80.0)
station ||| src/station/sample.cpp ||| s.pressure_hpa = *m.pressure_pa / 100.0; ||| s.pressure_hpa = *m.pressure_pa / 1000.0;
station ||| include/bme680/station/air_quality_tracker.hpp ||| kStateSaveEveryMs = int64_t{5} * 60 * 1000; ||| kStateSaveEveryMs = int64_t{50} * 60 * 1000;
station ||| src/station/air_quality_tracker.cpp ||| sample.gas_valid && sample.heat_stable) { ||| sample.gas_valid) {
station ||| include/bme680/station/fields.hpp ||| {"bme680_pressure_pascals", 100, ||| {"bme680_pressure_pascals", 1000,
station ||| src/station/fields.cpp ||| return std::round(*value * scale) / scale; ||| return std::floor(*value * scale) / scale;
station ||| src/station/numbers.cpp ||| if (x < limits.min || x > limits.max) { ||| if (x < limits.min || x >= limits.max) {
station ||| src/station/numbers.cpp ||| if (v.size() > 1 && v[0] == '+') { ||| if (v.size() > 2 && v[0] == '+') {
station ||| include/bme680/station/sample.hpp ||| inline constexpr int kHeaterMaxMs = 4032; ||| inline constexpr int kHeaterMaxMs = 4033;
air_quality ||| src/air_quality/estimator.cpp ||| if (index <= 150) { ||| if (index < 150) {
air_quality ||| src/air_quality/estimator.cpp ||| if (index <= 200) { ||| if (index < 200) {
air_quality ||| src/air_quality/estimator.cpp ||| constexpr double kMaxIndex = 500; ||| constexpr double kMaxIndex = 400;
air_quality ||| src/air_quality/estimator.cpp ||| return b.clean_days >= kConfirmedDays ? 3 : 2; ||| return b.clean_days > kConfirmedDays ? 3 : 2;
air_quality ||| src/air_quality/estimator.cpp ||| constexpr double kVapourDensity = 216.7; ||| constexpr double kVapourDensity = 226.7;
air_quality ||| src/air_quality/estimator.cpp ||| if (b.smooth >= b.reference - kCleanBand) { ||| if (b.smooth >= b.reference + kCleanBand) {
air_quality ||| include/bme680/air_quality.hpp ||| inline constexpr double kRiseS = 3600; ||| inline constexpr double kRiseS = 7200;
air_quality ||| include/bme680/air_quality.hpp ||| inline constexpr double kIndexPerHalving = 100.0; ||| inline constexpr double kIndexPerHalving = 90.0;
air_quality ||| include/bme680/air_quality.hpp ||| inline constexpr double kBurnInS = 48 * 3600.0; ||| inline constexpr double kBurnInS = 24 * 3600.0;
air_quality ||| src/air_quality/state_file.cpp ||| constexpr std::size_t kMaxStateBytes = 4096; ||| constexpr std::size_t kMaxStateBytes = 40;
outlets ||| app/outlets/metrics.cpp ||| } else if (c == '"' && quote) { ||| } else if (c == '\x01' && quote) {
outlets ||| app/outlets/metrics.cpp ||| type == MetricType::Counter && ends_with(name, kTotal)) { ||| type == MetricType::Counter && ends_with(name, "_totals")) {
outlets ||| app/outlets/collectors.cpp ||| tail += MetricsWriter::kOpenMetricsEnd; ||| (void)0;
outlets ||| app/outlets/metrics.cpp ||| return best.quality; ||| return best.specificity > 0 && best.quality == 0 ? 1 : best.quality;
outlets ||| app/outlets/mqtt.cpp ||| std::max(options_.interval_s * 3, 30.0) ||| std::max(options_.interval_s * 2, 30.0)
outlets ||| app/outlets/mqtt.cpp ||| queue_.push(Message{state_topic(sensor), state_json(s), false}); ||| queue_.push(Message{state_topic(sensor), state_json(s), true});
outlets ||| app/outlets/mqtt.cpp ||| std::vector<Message> messages{Message{availability_topic(), "online", true}}; ||| std::vector<Message> messages{Message{availability_topic(), "online", false}};
outlets ||| app/outlets/line_protocol.cpp ||| if (c == ',' || c == '=' || c == ' ' || c == '\\') { ||| if (c == ',' || c == '=' || c == '\\') {
outlets ||| app/outlets/json_api.cpp ||| quoted_ += c == '"' ? std::string("\"\"") : std::string(1, c); ||| quoted_ += c == '"' ? std::string("\"") : std::string(1, c);
outlets ||| app/outlets/json_api.cpp ||| append_json_double(out, static_cast<double>(p.time_ms) / 1000.0); ||| append_json_double(out, static_cast<double>(p.time_ms) / 100.0);
http ||| app/http/gzip.cpp ||| return q.find_first_not_of("0. ") != std::string_view::npos; ||| return q.find_first_not_of("0 ") != std::string_view::npos;
http ||| app/http/gzip.cpp ||| if (coding != "gzip" && coding != "*") { ||| if (coding != "gzip") {
http ||| app/http/dispatcher.cpp ||| constexpr std::size_t kCompressFrom = 1024; ||| constexpr std::size_t kCompressFrom = 10240;
http ||| app/http/dispatcher.cpp ||| response.text(503, why); ||| response.text(500, why);
http ||| app/http/dispatcher.cpp ||| response.text(401, "Unauthorized\n"); ||| response.text(403, "Unauthorized\n");
http ||| app/http/dispatcher.hpp ||| inline constexpr std::size_t kHistoryQueue = 8; ||| inline constexpr std::size_t kHistoryQueue = 9;
http ||| app/http/base64.cpp ||| out += n > 1 ? kAlphabet[(v >> 6) & 63] : '='; ||| out += n > 1 ? kAlphabet[(v >> 6) & 31] : '=';
http ||| app/http/basic_auth.cpp ||| if (verified_.size() >= kRememberedMax) { ||| if (verified_.size() >= 1) {
http ||| app/http/server.hpp ||| r.fixed_size() > server_.limits().max_response_bytes) { ||| r.fixed_size() > 2 * server_.limits().max_response_bytes) {
http ||| app/serve/routes.cpp ||| constexpr double kMaxHistoryQuery = 7 * 24 * 3600; ||| constexpr double kMaxHistoryQuery = 70 * 24 * 3600;
http ||| app/serve/routes.cpp ||| constexpr double kMaxHistoryPoints = 4000; ||| constexpr double kMaxHistoryPoints = 40000;
python ||| python/bme680/__init__.py ||| _int("heater_target_c", self.heater_target_c, 0, 1000), ||| _int("heater_target_c", self.heater_target_c, 0, 2000),
python ||| python/bme680/__init__.py ||| _real("ambient_c", self.ambient_c, -40, 85), ||| _real("ambient_c", self.ambient_c, -40, 86),
python ||| python/module.cpp ||| return static_cast<double>(station::unix_ms(t)) / 1000.0; ||| return static_cast<double>(station::unix_ms(t)) / 100.0;
python ||| python/module.cpp ||| m.pressure_pa = *hpa * 100.0; ||| m.pressure_pa = *hpa * 10.0;
python ||| python/bme680/__init__.py ||| _int("speed_hz", speed_hz, 1000, 10_000_000) ||| _int("speed_hz", speed_hz, 1000, 100_000_000)
python ||| python/bme680/__init__.py ||| float(round(self.pressure_hpa * 100.0)) ||| float(round(self.pressure_hpa * 10.0))
python ||| python/bme680/__init__.py ||| _EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) ||| _EPOCH = datetime.datetime(1970, 1, 1)
EOF
)

if [ "$list" = 1 ]; then
    printf '%s\n' "$mutations" | awk -F' \\|\\|\\| ' '{printf "%-12s %-48s %s  ->  %s\n", $1, $2, $3, $4}'
    exit 0
fi

made_scratch=0
if [ -z "$scratch" ]; then
    scratch=$(mktemp -d /tmp/bme680-mutate.XXXXXX)
    made_scratch=1
fi
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    if [ "$keep" = 0 ] && [ "$made_scratch" = 1 ]; then
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT

# The tree as it stands (uncommitted changes included), never its build.
echo "mutate: scratch copy in $scratch" >&2
mkdir -p "$scratch"
# tar keeps the times, so that a reused build rebuilds only what changed.
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch" -xf -
cd "$scratch"
cmake --preset host -DBME680_KERNEL_TEST=OFF >/dev/null

# The fast subset: every unit-test binary, the Python module with the tool
# its tests call, and the quick Python tests (not the packaging or typing
# ones, which take minutes and test no mutated logic).
unit_tests=$(ninja -C build/host -t targets all | sed -n 's/^\(bme680-[a-z0-9-]*-tests\): .*/\1/p' | sort -u)
targets="$unit_tests"
python_tests=""
if ninja -C build/host -t targets all | grep '^bme680_python:' >/dev/null; then
    targets="$targets bme680_python bme680-cli"
    python_tests=$(find python/tests -name 'test_*.py' ! -name 'test_packaging.py' ! -name 'test_typing.py' | sort)
fi
echo "mutate: building the unmutated tree (-j$jobs)" >&2
# shellcheck disable=SC2086
cmake --build build/host -j "$jobs" --target $targets >/dev/null

# Runs the fast subset; prints the first failing test's name, nothing if all pass.
run_tests() {
    for t in $unit_tests; do
        if ! timeout 300 "build/host/tests/$t" --gtest_brief=1 >/tmp/mutate-out.$$ 2>&1; then
            grep -m1 -o '\[  FAILED  \] [^ ,]*' /tmp/mutate-out.$$ | sed 's/\[  FAILED  \] //' || echo "$t"
            return
        fi
    done
    if [ -n "$python_tests" ]; then
        # shellcheck disable=SC2086
        if ! PYTHONPATH=build/host/python BME680_TOOL=build/host/app/bme680 timeout 300 /usr/bin/python3 -m pytest \
            -q -x -p no:cacheprovider $python_tests >/tmp/mutate-out.$$ 2>&1; then
            grep -m1 -o '^FAILED [^ ]*' /tmp/mutate-out.$$ | sed 's/^FAILED //' || echo "pytest"
            return
        fi
    fi
}

# The unmutated tree must pass, or every mutation would count as killed.
baseline=$(run_tests)
if [ -n "$baseline" ]; then
    echo "mutate: the unmutated tree fails $baseline" >&2
    exit 1
fi

results=$(mktemp /tmp/mutate-results.XXXXXX)
n=0
while IFS= read -r line; do
    [ -z "$line" ] && continue
    area=${line%% ||| *}
    if [ -n "$areas" ] && [[ ",$areas," != *",$area,"* ]]; then
        continue
    fi
    n=$((n + 1))
    rest=${line#* ||| }
    file=${rest%% ||| *}
    rest=${rest#* ||| }
    original=${rest%% ||| *}
    replacement=${rest#* ||| }
    # Apply: exactly the first occurrence of the original text.
    state=$(MUT_FILE="$file" MUT_FROM="$original" MUT_TO="$replacement" /usr/bin/python3 - <<'PY'
import os, shutil
path, old, new = os.environ["MUT_FILE"], os.environ["MUT_FROM"], os.environ["MUT_TO"]
try:
    text = open(path, encoding="utf-8").read()
except FileNotFoundError:
    print("stale"); raise SystemExit
if old not in text:
    print("stale"); raise SystemExit
shutil.copy2(path, path + ".mutate-orig")
open(path, "w", encoding="utf-8").write(text.replace(old, new, 1))
print("applied")
PY
)
    verdict=stale
    by=""
    if [ "$state" = applied ]; then
        # shellcheck disable=SC2086
        if ! cmake --build build/host -j "$jobs" --target $targets >/tmp/mutate-build.$$ 2>&1; then
            verdict=invalid  # does not build: says nothing about the tests
            by=$(grep -m1 -o 'error: .*' /tmp/mutate-build.$$ | cut -c1-60 || true)
        else
            by=$(run_tests)
            verdict=$([ -n "$by" ] && echo killed || echo SURVIVED)
        fi
        mv "$file.mutate-orig" "$file"
        touch "$file"
    fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$area" "$verdict" "$file" "$original" "$by" >>"$results"
    printf '%3d %-11s %-8s %s: %s %s\n' "$n" "$area" "$verdict" "$file" "$original" "${by:+($by)}" >&2
done <<<"$mutations"
rm -f /tmp/mutate-out.$$ /tmp/mutate-build.$$

echo
echo "| area | mutations | killed | survived | stale | invalid | killed of counted |"
echo "|---|---|---|---|---|---|---|"
awk -F'\t' '
    { total[$1]++; v[$1, $2]++; all[$2]++; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    function row(name, t, kd, sv, st, iv) {
        c = kd + sv
        printf "| %s | %d | %d | %d | %d | %d | %s |\n", name, t, kd, sv, st, iv, c ? sprintf("%.0f %%", 100 * kd / c) : "-"
    }
    END {
        for (i = 1; i <= k; i++) { a = order[i]; row(a, total[a], v[a, "killed"], v[a, "SURVIVED"], v[a, "stale"], v[a, "invalid"]) }
        row("**all**", NR, all["killed"], all["SURVIVED"], all["stale"], all["invalid"])
    }' "$results"
if grep -q $'\tSURVIVED\t' "$results"; then
    echo
    echo "Survivors:"
    awk -F'\t' '$2 == "SURVIVED" { printf "- %s: `%s` (%s)\n", $1, $4, $3 }' "$results"
fi
if grep -q $'\tstale\t' "$results"; then
    echo
    echo "Stale (original text not found):"
    awk -F'\t' '$2 == "stale" { printf "- %s: `%s` (%s)\n", $1, $4, $3 }' "$results"
fi
rm -f "$results"
}
main "$@"
exit
