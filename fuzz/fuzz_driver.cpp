// libFuzzer target: the input picks the bus kind, the record's settings and
// calibration, the simulated sensor's registers, which bus calls fail and a
// sequence of public operations. After every operation the driver's
// invariants are checked; a violation aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bme680/bme680.h"
#include "bme680/bus.hpp"
#include "bme680/sim/simulated_sensor.hpp"

namespace {

using bme680::sim::Fault;
using bme680::sim::SimulatedSensor;

// Aborting makes libFuzzer treat the input as a crash and save it for replay.
[[noreturn]] void violated(const char *what, int op, int result) {
    // The operation printed is the case number of the switch, not the position in the sequence.
    std::fprintf(stderr, "invariant violated after operation %d (result %d): %s\n", op, result, what);
    std::abort();
}

void check(bool ok, const char *what, int op, int result) {
    if (!ok) {
        violated(what, op, result);
    }
}

bool one_of(int8_t r, std::initializer_list<int8_t> allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [r](int8_t a) { return a == r; });
}

// Registers a public caller may write without taking the page or the reset
// out of the driver's hands.
uint8_t writable(uint8_t reg) {
    // The comparison and the || bind before the ?:, so 0x73, 0xF3 (0xF3 & 0x7F is 0x73) and 0xE0
    // all become 0x72, and any other address passes unchanged.
    return (reg & 0x7F) == 0x73 || reg == 0xE0 ? 0x72 : reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The order of the Consume calls defines what an input means, so moving one reinterprets a
    // saved corpus. Once the data runs out, they return the lowest value of their range.
    FuzzedDataProvider in(data, size);
    const bme680_bus_kind kind = in.ConsumeBool() ? BUS_SPI : BUS_I2C;
    SimulatedSensor sensor(kind);
    const bme680::ActiveBus active(sensor);

    for (int n = in.ConsumeIntegralInRange(0, 40); n > 0; --n) {
        // Drawn in its own statement because the order in which function arguments are evaluated
        // is unspecified; the same input must decode alike with every compiler.
        const auto reg = in.ConsumeIntegral<uint8_t>();
        sensor.set_reg(reg, in.ConsumeIntegral<uint8_t>());
    }
    sensor.ignore_sleep_writes(in.ConsumeIntegralInRange<unsigned>(0, 600));
    sensor.set_stuck(in.ConsumeBool());
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        const auto index = in.ConsumeIntegralInRange<std::size_t>(0, 64);
        Fault f;
        // Setting the lowest bit keeps the value within int8_t: 0 becomes 1, -128 becomes -127 and
        // 126 becomes 127.
        f.status = static_cast<int8_t>(in.ConsumeIntegralInRange<int>(-128, 127) | 1);  // never 0
        f.delivery = static_cast<Fault::Delivery>(in.ConsumeIntegralInRange(0, 2));
        sensor.fail_call(index, f);
    }

    sensor.clear_log();
    sensor.set_logging(false);  // only the call counter is needed
    bme680_device dev = sensor.make_device(in.ConsumeIntegral<uint8_t>());
    // The record starts with either the true page or the unknown marker. Any other value would
    // break the spi_page check at the end of the loop before the driver had done anything wrong.
    dev.spi_page = in.ConsumeBool() ? sensor.page() : BME680_SPI_PAGE_UNKNOWN;
    dev.ambient_temp = in.ConsumeIntegral<int8_t>();
    // Raw bytes, deliberately not limited to the documented codes, so that the clamps checked in
    // case 4 have something to do. A braced list is evaluated left to right, which keeps the
    // decoding fixed.
    dev.meas = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                in.ConsumeIntegral<uint8_t>()};
    dev.heater = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                  in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>()};
    dev.mode = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool()) {
        // Any calibration the record's types allow.
        uint8_t raw[sizeof dev.calib];
        const std::size_t got = in.ConsumeData(raw, sizeof raw);
        // Only the bytes delivered are copied: a short input leaves the rest of calib as
        // make_device set it, and the uninitialised tail of raw is never read.
        std::memcpy(&dev.calib, raw, got);
    }

    // Lives across operations, so case 8 compares against what earlier reads left; zeroed so that
    // the first comparison is defined.
    bme680_sample sample{};
    for (int op_index = 0; op_index < 24 && in.remaining_bytes() > 0; ++op_index) {
        const int op = in.ConsumeIntegralInRange(0, 11);
        const std::size_t calls_before = sensor.bus_calls();
        const uint8_t mode_before = dev.mode;
        const uint8_t new_data_before = dev.new_data;
        // Cases 9 and up have no result code and leave this as it is.
        int8_t r = RESULT_OK;
        switch (op) {
            case 0:
                r = bme680_init(&dev);
                // ERROR_NULL_POINTER is in none of the result lists, since every pointer passed
                // here is valid.
                check(one_of(r, {RESULT_OK, ERROR_BUS, ERROR_NO_DEVICE}), "init result", op, r);
                break;
            case 1:
                r = bme680_soft_reset(&dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS}), "reset result", op, r);
                break;
            case 2: {
                uint8_t buf[64];
                const auto len = in.ConsumeIntegralInRange<uint16_t>(0, sizeof buf);
                r = bme680_get_regs(in.ConsumeIntegral<uint8_t>(), buf, len, &dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS}), "get_regs result", op, r);
                break;
            }
            case 3: {
                uint8_t regs[24];
                uint8_t vals[24];
                // Goes past the limit of 19 pairs so that the refusal is reached too; the arrays
                // hold the full 24.
                const auto n = in.ConsumeIntegralInRange<uint8_t>(0, 24);
                const auto base = in.ConsumeIntegral<uint8_t>();
                for (uint8_t i = 0; i < n; ++i) {
                    // The step is drawn anew for each pair, so addresses can repeat or run
                    // backwards. The sum wraps before the filter sees it: 250 + 3 * 3 is 259,
                    // which becomes 3.
                    regs[i] = writable(static_cast<uint8_t>(base + i * in.ConsumeIntegralInRange(0, 3)));
                    vals[i] = in.ConsumeIntegral<uint8_t>();
                }
                r = bme680_set_regs(regs, vals, n, &dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS, ERROR_BAD_LENGTH}), "set_regs result", op, r);
                // On I2C this holds both ways: 0 or 20 pairs must be refused, and 1 to 19 must
                // never be. On SPI the check always passes.
                check((n == 0 || n > 19) == (r == ERROR_BAD_LENGTH) || kind == BUS_SPI, "length refusal", op, r);
                break;
            }
            case 4: {
                const auto select = in.ConsumeIntegral<uint16_t>();
                r = bme680_set_sensor_settings(select, &dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS, ERROR_BAD_LENGTH, ERROR_TIMEOUT, WARNING_MODE_NOT_FORCED}),
                      "set_sensor_settings result", op, r);
                // Holds on the error paths as well, so a mode changed during the call has to be
                // put back before every return.
                check(dev.mode == mode_before, "wanted mode restored", op, r);
                // Every selected field is clamped, whatever the outcome.
                check((select & SELECT_FILTER) == 0 || dev.meas.filter <= 7, "filter clamp", op, r);
                check((select & SELECT_HUM_OS) == 0 || dev.meas.hum_os <= 5, "hum_os clamp", op, r);
                // Selecting pressure alone also requires temp_os to be clamped: select 0x02 with
                // temp_os 200 must still end at 5 or less.
                check((select & (SELECT_TEMP_OS | SELECT_PRES_OS)) == 0 || dev.meas.temp_os <= 5, "temp_os clamp", op,
                      r);
                check((select & SELECT_HEATER_CONTROL) == 0 || dev.heater.heater_off <= 8, "heater_off clamp", op, r);
                // Either bit bounds both fields, so SELECT_GAS_ENABLE alone also limits profile to
                // 10.
                check((select & (SELECT_GAS_ENABLE | SELECT_PROFILE)) == 0 ||
                          (dev.heater.gas_enable <= 1 && dev.heater.profile <= 10),
                      "gas clamp", op, r);
                break;
            }
            case 5:
                r = bme680_get_sensor_settings(in.ConsumeIntegral<uint16_t>(), &dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS}), "get_sensor_settings result", op, r);
                break;
            case 6:
                r = bme680_set_sensor_mode(&dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS, ERROR_TIMEOUT}), "set_sensor_mode result", op, r);
                check(dev.mode == mode_before, "set_sensor_mode never writes mode", op, r);
                break;
            case 7:
                r = bme680_get_sensor_mode(&dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS}), "get_sensor_mode result", op, r);
                // A successful read yields two bits, 0 to 3; a failed one must leave the old mode.
                check(r == RESULT_OK ? dev.mode <= 3 : dev.mode == mode_before, "mode read back", op, r);
                break;
            case 8: {
                bme680_sample before = sample;
                r = bme680_get_sensor_data(&sample, &dev);
                check(one_of(r, {RESULT_OK, ERROR_BUS, WARNING_NO_NEW_DATA}), "get_sensor_data result", op, r);
                if (r == RESULT_OK) {
                    check((sample.status & STATUS_NEW_DATA) != 0 && dev.new_data == 1, "OK carries new data", op, r);
                    check(sample.humidity <= 100000 && sample.gas_resistance <= 29787238, "sample ranges", op, r);
                } else {
                    check(dev.new_data == new_data_before, "new_data changes only on OK", op, r);
                    // Only the four measured values must survive a warning or an error; status,
                    // gas_profile and sequence are not compared, so they may change.
                    check(sample.temperature == before.temperature && sample.pressure == before.pressure &&
                              sample.humidity == before.humidity && sample.gas_resistance == before.gas_resistance,
                          "measured fields untouched", op, r);
                }
                break;
            }
            case 9: {
                // Any duration is accepted, and the totals are modulo 65536, so nothing is
                // compared; the calls run for crashes and sanitizer reports.
                bme680_set_profile_dur(in.ConsumeIntegral<uint16_t>(), &dev);
                uint16_t total = 0;
                bme680_get_profile_dur(&total, &dev);
                break;
            }
            case 10:
                sensor.inject_measurement();
                break;
            default:
                // Any byte, so later calls also meet modes above 3.
                dev.mode = in.ConsumeIntegral<uint8_t>();
                break;
        }
        // Counts the calls of this operation alone. It runs after the operation returns, so a loop
        // that never ends shows as a libFuzzer timeout instead.
        check(sensor.bus_calls() - calls_before <= 12000, "bounded bus traffic", op, r);
        // Warnings and errors are skipped because they are not RESULT_OK, and operations above 8
        // because they make no register access through the driver.
        if (kind == BUS_SPI && r == RESULT_OK && op <= 8) {
            check(dev.spi_page == sensor.page() || dev.spi_page == BME680_SPI_PAGE_UNKNOWN, "spi_page", op, r);
        }
    }
    return 0;
}
