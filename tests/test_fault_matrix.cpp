// Fault injection at every bus call of every public operation, on both buses:
// call k fails, once delivering nothing and once delivering garbage. The
// operation must end, report the failure (or succeed with exactly the
// outcome of a fault-free run), never write what a failed read delivered,
// and leave the record fit for the next call.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

// Faults one bus call at a time and compares what happens with a fault-free run on the same kind
// of bus. operations() supplies the rows, run() plays one row on a fresh SimBus and freezes the
// end state in an Outcome, and the test judges the faulted Outcome against the clean one. The
// clean run comes first because its log gives both the number of calls to fault and the set of
// permitted writes. A faulted run() also repeats the operation without a fault on the same bus,
// after the Outcome has been taken.
struct Outcome {
    int8_t result = 0;
    std::array<uint8_t, 256> regs{};
    bme680_device dev{};
    bme680_sample sample{};
    std::vector<Call> log;
    uint8_t sensor_page = 0;
    uint8_t mode_before = 0;
};

// One row of the matrix. A faulted run calls prepare and run twice on the same bus, so neither may
// depend on having been called once.
struct Operation {
    const char *name;
    // Prepares the sensor and the record after start-up.
    std::function<void(sim::SimulatedSensor &, bme680_device &)> prepare;
    std::function<int8_t(bme680_device &, bme680_sample &)> run;
    // RESULT_OK belongs in each set: a retry inside the driver may hide the fault, and the clean
    // run must succeed.
    std::set<int8_t> results;  // what the operation may return
};

// Shared by the forced and the sleep row, which differ in the mode passed here and in bit 3 of the
// selection mask (0xFF against 0xF7).
void settings_record(sim::SimulatedSensor &sensor, bme680_device &dev, uint8_t mode) {
    dev.meas = {2, 4, 3, 2};
    dev.heater = {0, 0, 1, 320, 150};
    dev.mode = mode;
    sensor.set_reg(reg::kCtrlMeas, 0x55);  // awake, so the sleep transition has work to do
    sensor.set_reg(reg::kConfig, 0xE3);
}

std::vector<Operation> operations() {
    const auto none = [](sim::SimulatedSensor &, bme680_device &) {};
    return {
        {"init",
         none,
         [](bme680_device &d, bme680_sample &) { return bme680_init(&d); },
         {RESULT_OK, ERROR_BUS, ERROR_NO_DEVICE}},
        {"soft_reset",
         none,
         [](bme680_device &d, bme680_sample &) { return bme680_soft_reset(&d); },
         {RESULT_OK, ERROR_BUS}},
        {"get_regs",
         none,
         [](bme680_device &d, bme680_sample &s) {
             uint8_t buf[25] = {};
             const int8_t r = bme680_get_regs(0x89, buf, sizeof buf, &d);
             // Carries the last byte read, register 0x89 + 24 = 0xA1, into the Outcome, so that
             // the success checks cover data and not just the return code.
             s.sequence = r == RESULT_OK ? buf[24] : 0;  // what the caller may use
             return r;
         },
         {RESULT_OK, ERROR_BUS}},
        {"set_regs",
         none,
         [](bme680_device &d, bme680_sample &) {
             const uint8_t reg[] = {0x72, 0x75};
             const uint8_t val[] = {0x05, 0x1C};
             return bme680_set_regs(reg, val, 2, &d);
         },
         {RESULT_OK, ERROR_BUS}},
        {"set_sensor_settings_forced",
         [](sim::SimulatedSensor &s, bme680_device &d) { settings_record(s, d, 1); },
         [](bme680_device &d, bme680_sample &) { return bme680_set_sensor_settings(0xFF, &d); },
         {RESULT_OK, ERROR_BUS}},
        {"set_sensor_settings_sleep",
         [](sim::SimulatedSensor &s, bme680_device &d) { settings_record(s, d, 0); },
         [](bme680_device &d, bme680_sample &) { return bme680_set_sensor_settings(0xF7, &d); },
         {RESULT_OK, ERROR_BUS}},
        {"get_sensor_settings",
         [](sim::SimulatedSensor &s, bme680_device &) {
             const uint8_t regs[] = {0x08, 0x1A, 0x05};
             s.set_regs(reg::kCtrlGas0, regs, sizeof regs);  // 0x73 is the page register: left alone
             s.set_reg(reg::kCtrlMeas, 0xB4);
             s.set_reg(reg::kConfig, 0x0C);
             s.set_reg(reg::kResHeat0, 0xB3);
             s.set_reg(reg::kGasWait0, 0x65);
         },
         [](bme680_device &d, bme680_sample &) { return bme680_get_sensor_settings(0xFF, &d); },
         {RESULT_OK, ERROR_BUS}},
        {"set_sensor_mode",
         [](sim::SimulatedSensor &s, bme680_device &d) {
             // The low two mode bits start as 11 and the record wants forced mode, so the
             // operation has a change to make.
             s.set_reg(reg::kCtrlMeas, 0x57);
             d.mode = MODE_FORCED;
         },
         [](bme680_device &d, bme680_sample &) { return bme680_set_sensor_mode(&d); },
         {RESULT_OK, ERROR_BUS}},
        {"get_sensor_mode",
         [](sim::SimulatedSensor &s, bme680_device &) { s.set_reg(reg::kCtrlMeas, 0x56); },
         [](bme680_device &d, bme680_sample &) { return bme680_get_sensor_mode(&d); },
         {RESULT_OK, ERROR_BUS}},
        {"get_sensor_data",
         [](sim::SimulatedSensor &s, bme680_device &) {
             // Two empty blocks come before the real one, so later reads of the field can be
             // faulted as well as the first.
             s.queue_field_block({});
             s.queue_field_block({});
             s.queue_field_block(sim::kHarnessField);
         },
         [](bme680_device &d, bme680_sample &s) { return bme680_get_sensor_data(&s, &d); },
         {RESULT_OK, ERROR_BUS, WARNING_NO_NEW_DATA}},
    };
}

Outcome run(const Operation &op, bme680_bus_kind kind, std::optional<std::pair<std::size_t, Fault>> fault) {
    SimBus bus(kind);
    bus.start();
    op.prepare(bus.sensor, bus.dev);
    // Start-up and prepare traffic must not count: the log is used to number the calls and to
    // collect the permitted writes.
    bus.sensor.clear_log();
    if (fault) {
        bus.sensor.fail_call(fault->first, fault->second);
    }
    Outcome out;
    out.mode_before = bus.dev.mode;
    out.sample.temperature = 1234;  // a caller's old value
    out.result = op.run(bus.dev, out.sample);
    // Log, registers and record are copied before the repeat below changes them.
    out.log = bus.log();
    // The counter is wider than a byte: a uint8_t would wrap to 0 after 255 and the loop would not
    // end.
    for (unsigned r = 0; r < 256; ++r) {
        out.regs[r] = bus.sensor.reg(static_cast<uint8_t>(r));
    }
    out.dev = bus.dev;
    out.sensor_page = bus.sensor.page();

    // The next call, without faults, must work from the state left behind.
    if (fault) {
        bus.sensor.clear_faults();
        bus.sensor.clear_log();
        // Prepare resets what it sets and nothing else, so the page record and the calibration go
        // into the repeat as the fault left them.
        op.prepare(bus.sensor, bus.dev);
        bme680_sample again{};
        const int8_t retry = op.run(bus.dev, again);
        EXPECT_EQ(retry, RESULT_OK) << op.name << ": the call after the fault";
    }
    return out;
}

// Delays share the log but are not bus calls. A log of write, delay, read counts 2, giving the
// fault indices 0 and 1.
std::size_t bus_calls(const std::vector<Call> &log) {
    std::size_t n = 0;
    for (const Call &c : log) {
        n += c.kind != Call::Kind::Delay ? 1 : 0;
    }
    return n;
}

// The compared fields are listed by hand: a field that is not named here, such as ambient_temp, is
// not part of the comparison.
bool same_record(const bme680_device &a, const bme680_device &b) {
    return a.chip_id == b.chip_id && a.spi_page == b.spi_page && a.mode == b.mode && a.new_data == b.new_data &&
           a.corrections == b.corrections && std::memcmp(&a.calib, &b.calib, sizeof a.calib) == 0 &&
           std::memcmp(&a.meas, &b.meas, sizeof a.meas) == 0 && a.heater.profile == b.heater.profile &&
           a.heater.heater_off == b.heater.heater_off && a.heater.gas_enable == b.heater.gas_enable &&
           a.heater.heater_temp == b.heater.heater_temp && a.heater.heater_ms == b.heater.heater_ms;
}

// A write's register and bytes as one comparable key.
std::string write_key(const Call &c) {
    // The register comes first, so the same bytes sent to two registers give two keys.
    std::string key(1, static_cast<char>(c.reg));
    key.append(c.data.begin(), c.data.end());
    return key;
}

TEST(FaultMatrix, EveryBusCallOfEveryOperation) {
    std::size_t scenarios = 0;
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        for (const Operation &op : operations()) {
            const std::string where = std::string(op.name) + (kind == BUS_SPI ? " (SPI)" : " (I2C)");
            const Outcome clean = run(op, kind, std::nullopt);
            ASSERT_EQ(clean.result, RESULT_OK) << where;
            // A set ignores order and repeats: sending a permitted write again after a failure is
            // accepted.
            std::set<std::string> clean_writes;
            for (const Call &c : clean.log) {
                if (c.kind == Call::Kind::Write) {
                    clean_writes.insert(write_key(c));
                }
            }
            const std::size_t calls = bus_calls(clean.log);
            ASSERT_GT(calls, 0u) << where << ": an operation that reaches no bus cannot be faulted";
            for (std::size_t k = 0; k < calls; ++k) {
                for (const auto delivery : {Fault::Delivery::Nothing, Fault::Delivery::Garbage}) {
                    ++scenarios;
                    const std::string at = where + ", call " + std::to_string(k) +
                                           (delivery == Fault::Delivery::Garbage ? ", garbage" : ", nothing");
                    // One call fails and the ones after it go through, which gives the driver's
                    // own retries a chance to succeed.
                    const Outcome out = run(op, kind, std::make_pair(k, Fault{-2, delivery}));
                    EXPECT_TRUE(op.results.count(out.result) == 1) << at << ": result " << +out.result;
                    // The bound leaves room for retries: a clean log of 3 entries allows up to 51.
                    EXPECT_LT(out.log.size(), 4 * clean.log.size() + 40) << at << ": the operation must end";
                    // No write carries bytes that the fault-free run would not send.
                    for (std::size_t i = 0; i < out.log.size(); ++i) {
                        const Call &c = out.log[i];
                        if (c.kind != Call::Kind::Write) {
                            continue;
                        }
                        // Masking the top bit matches 0x73 and 0xF3 alike. Page writes are exempt
                        // because a fault can change which page switches are needed.
                        const bool page_write = (c.reg & 0x7F) == 0x73;
                        EXPECT_TRUE(page_write || clean_writes.count(write_key(c)) == 1)
                            << at << ": unexpected write " << c;
                    }
                    if (out.result == RESULT_OK) {
                        // Success means exactly the fault-free outcome.
                        EXPECT_EQ(out.regs, clean.regs) << at;
                        EXPECT_TRUE(same_record(out.dev, clean.dev)) << at;
                        EXPECT_EQ(out.sample.temperature, clean.sample.temperature) << at;
                        EXPECT_EQ(out.sample.humidity, clean.sample.humidity) << at;
                        EXPECT_EQ(out.sample.sequence, clean.sample.sequence) << at;
                    } else if (out.result == ERROR_BUS) {
                        EXPECT_EQ(out.sample.temperature, 1234) << at << ": sample written on failure";
                    }
                    // The wanted mode survives a failure; the page record never lies.
                    if (out.result != RESULT_OK) {
                        EXPECT_EQ(out.dev.mode, out.mode_before) << at;
                    }
                    if (kind == BUS_SPI) {
                        // Unknown is acceptable since it claims nothing; a wrong page would send
                        // later accesses to the other half of the register map.
                        EXPECT_TRUE(out.dev.spi_page == out.sensor_page || out.dev.spi_page == BME680_SPI_PAGE_UNKNOWN)
                            << at << ": spi_page " << +out.dev.spi_page << ", sensor page " << +out.sensor_page;
                    }
                }
            }
        }
    }
    std::printf("fault scenarios: %zu\n", scenarios);
}

}  // namespace
}  // namespace bme680::test
