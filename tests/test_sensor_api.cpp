// The C++ API: identification before any write, the measurement's timing on
// the simulated sensor's clock, the bus traffic of steady-state sampling,
// settings lost to a reset, and errors that carry their cause.
#include <cerrno>

#include "bme680/sensor.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::SimulatedSensor;

std::size_t reads_of(const std::vector<Call> &log, uint8_t reg) {
    std::size_t n = 0;
    for (const Call &c : log) {
        n += c.kind == Call::Kind::Read && c.reg == reg ? 1 : 0;
    }
    return n;
}

std::size_t writes_in(const std::vector<Call> &log) {
    std::size_t n = 0;
    for (const Call &c : log) {
        n += c.kind == Call::Kind::Write ? 1 : 0;
    }
    return n;
}

void expect_harness_figures(const Measurement &v) {
    EXPECT_EQ(v.temperature_c, kHarness.temperature_c);
    EXPECT_EQ(v.pressure_pa, kHarness.pressure_pa);
    EXPECT_EQ(v.humidity_pct, kHarness.humidity_pct);
    EXPECT_EQ(v.gas_ohm, kHarness.gas_ohm);
    EXPECT_TRUE(v.gas_valid && v.heat_stable);
}

struct TimingCase {
    const char *name;
    Settings settings;
    uint32_t wait_ms;
};

class SensorTiming : public ::testing::TestWithParam<TimingCase> {};

// The wait is what the sensor takes: the measurement is ready at the first
// readout, however long the conversions and whatever heater time was asked.
TEST_P(SensorTiming, WaitsWhatTheSensorTakesAndPollsOnce) {
    const TimingCase &c = GetParam();
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    sim.clear_log();
    const uint64_t start = sim.now_ms();
    const auto m = sensor.measure(c.settings);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(sensor.last_wait_ms(), c.wait_ms);
    EXPECT_EQ(measurement_wait_ms(c.settings), c.wait_ms);
    EXPECT_EQ(sim.now_ms() - start, c.wait_ms);  // no other wait: the sensor was asleep
    EXPECT_EQ(reads_of(sim.log(), 0x1D), 1u);
}

Settings with(unsigned t, unsigned p, unsigned h, bool gas, uint16_t heater_ms = 150) {
    Settings s;
    s.temperature_oversampling = t;
    s.pressure_oversampling = p;
    s.humidity_oversampling = h;
    s.gas = gas;
    s.heater_ms = heater_ms;
    return s;
}

// Conversions: 1963 us per cycle plus 4793 us, to the next ms; heater: the
// time its wait code holds (150 -> 148, above 4032 -> 4032).
INSTANTIATE_TEST_SUITE_P(Settings, SensorTiming,
                         ::testing::Values(TimingCase{"defaults", Settings{}, 19 + 148},
                                           TimingCase{"all16_no_gas", with(16, 16, 16, false), 100},
                                           TimingCase{"all16_gas", with(16, 16, 16, true), 100 + 148},
                                           TimingCase{"nothing", with(0, 0, 0, false), 5},
                                           TimingCase{"heater_10000", with(2, 4, 1, true, 10000), 19 + 4032},
                                           TimingCase{"heater_65535", with(2, 4, 1, true, 65535), 19 + 4032}),
                         [](const auto &p) { return std::string{p.param.name}; });

// After the first sample, a sample is one write that starts it and one
// burst read, on either bus: the settings are not written again.
TEST(SensorTraffic, SteadyStateIsOneWriteAndOneBurstRead) {
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        SCOPED_TRACE(kind == BUS_SPI ? "spi" : "i2c");
        SimulatedSensor sim(kind);
        Sensor sensor(sim, 0x76);
        ASSERT_TRUE(sensor.init());
        ASSERT_TRUE(sensor.measure(Settings{}));
        sim.clear_log();
        const auto m = sensor.measure(Settings{});
        ASSERT_TRUE(m) << m.error().message;
        expect_harness_figures(m.value());
        const uint8_t read_reg = kind == BUS_SPI ? 0x9D : 0x1D;
        // osrs_t 2 (code 2), osrs_p 4 (code 3), forced mode
        expect_traffic(sim.log(), {sim::write(reg::kCtrlMeas, {0x4D}), sim::wait(167), sim::read(read_reg, 15)});
        EXPECT_EQ(sensor.settings_restored(), 0u);
    }
}

TEST(SensorTraffic, ChangedSettingsAndErrorsWriteTheSettingsAgain) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    ASSERT_TRUE(sensor.measure(Settings{}));
    const uint8_t code_320 = sim.reg(reg::kResHeat0);

    sim.clear_log();
    Settings hotter;
    hotter.heater_target_c = 350;
    ASSERT_TRUE(sensor.measure(hotter));
    EXPECT_GT(writes_in(sim.log()), 1u);
    EXPECT_GT(sim.reg(reg::kResHeat0), code_320) << "heater resistance code for 350 °C";

    sim.clear_log();
    sim.fail_matching(Call::Kind::Write, reg::kCtrlMeas);  // the write that starts the measurement
    EXPECT_FALSE(sensor.measure(hotter));
    sim.clear_faults();
    sim.clear_log();
    ASSERT_TRUE(sensor.measure(hotter));
    EXPECT_GT(writes_in(sim.log()), 1u) << "after an error the settings are unknown";
}

// A reset between two samples (a power glitch) clears the control
// registers; the next sample notices and is taken again with the settings
// restored, so no sample taken with other settings is reported.
TEST(SensorTraffic, SettingsLostToAResetAreRestoredBeforeReporting) {
    struct Case {
        const char *name;
        Settings settings;
    };
    for (const Case &c : {Case{"gas", Settings{}}, Case{"humidity_only", with(2, 4, 1, false)}}) {
        SCOPED_TRACE(c.name);
        SimulatedSensor sim;
        Sensor sensor(sim, 0x76);
        ASSERT_TRUE(sensor.init());
        ASSERT_TRUE(sensor.measure(c.settings));
        sim.reset();
        const auto m = sensor.measure(c.settings);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(sensor.settings_restored(), 1u);
        EXPECT_EQ(m.value().humidity_pct, kHarness.humidity_pct);
        EXPECT_EQ(m.value().gas_ohm.has_value(), c.settings.gas);
        EXPECT_EQ(sim.reg(reg::kCtrlHum), 0x01) << "humidity oversampling written again";
        EXPECT_EQ(sim.reg(reg::kConfig), 2 << 2) << "filter written again";
    }
}

// The heater is switched off (ctrl_gas0 bit 3) when no gas is measured,
// and on again when it is.
TEST(SensorSettings, HeaterOffWithoutGasOnWithIt) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    Settings s;
    s.gas = false;
    ASSERT_TRUE(sensor.measure(s));
    EXPECT_EQ(sim.reg(0x70) & 0x08, 0x08);
    EXPECT_EQ(sim.reg(0x71) & 0x10, 0);
    s.gas = true;
    ASSERT_TRUE(sensor.measure(s));
    EXPECT_EQ(sim.reg(0x70) & 0x08, 0);
    EXPECT_EQ(sim.reg(0x71) & 0x10, 0x10);
}

TEST(SensorMeasurement, SkippedQuantitiesAreAbsent) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    const auto no_humidity = sensor.measure(with(2, 4, 0, true));
    ASSERT_TRUE(no_humidity);
    EXPECT_EQ(no_humidity.value().temperature_c, kHarness.temperature_c);
    EXPECT_EQ(no_humidity.value().pressure_pa, kHarness.pressure_pa);
    EXPECT_FALSE(no_humidity.value().humidity_pct);
    EXPECT_EQ(sensor.settings_restored(), 0u) << "a skipped quantity that was asked to be skipped is no reset";

    // Pressure and humidity are compensated with the temperature.
    const auto no_temperature = sensor.measure(with(0, 4, 1, false));
    ASSERT_TRUE(no_temperature);
    EXPECT_FALSE(no_temperature.value().temperature_c || no_temperature.value().pressure_pa ||
                 no_temperature.value().humidity_pct || no_temperature.value().gas_ohm);
}

// Identification is a read alone: a chip that is not a BME680 sees no write.
TEST(SensorIdentify, WritesNothingToAForeignChip) {
    struct Case {
        const char *name;
        bme680_bus_kind kind;
        uint8_t page;
        std::size_t writes;  // four-wire, upper page: the page bit alone
    };
    for (const Case &c :
         {Case{"i2c", BUS_I2C, 0x00, 0}, Case{"spi_page0", BUS_SPI, 0x00, 0}, Case{"spi_page1", BUS_SPI, 0x10, 1}}) {
        SCOPED_TRACE(c.name);
        SimulatedSensor sim(c.kind);
        sim.set_page(c.page);
        sim.set_reg(reg::kChipId, 0x58);
        Sensor sensor(sim, 0x76);
        const auto started = sensor.init();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().step, Step::Identify);
        EXPECT_EQ(started.error().kind, ErrorKind::WrongChip);
        EXPECT_EQ(started.error().chip_id, 0x58);
        EXPECT_EQ(writes_in(sim.log()), c.writes) << sim::to_string(sim.log());
        EXPECT_EQ(sim.reg(reg::kReset), 0x00) << "no reset";
    }
}

TEST(SensorErrors, CarryTheStepKindAndCause) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());

    Settings bad;
    bad.temperature_oversampling = 3;
    const auto refused = sensor.measure(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidSettings);
    EXPECT_EQ(refused.error().message, "settings: temperature oversampling 3 is not 0, 1, 2, 4, 8 or 16");
    bad = Settings{};
    bad.filter = 2;
    EXPECT_EQ(check_settings(bad), "filter coefficient 2 is not 0, 1, 3, 7, 15, 31, 63 or 127");

    sim.set_stuck(true);
    const auto late = sensor.measure(Settings{});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().step, Step::Readout);
    EXPECT_EQ(late.error().kind, ErrorKind::NoNewData);

    sim.set_stuck(false);
    sim.clear_log();
    sim.fail_from(0);
    const auto broken = sensor.measure(Settings{});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().step, Step::Settings);
    EXPECT_EQ(broken.error().kind, ErrorKind::Bus);
    EXPECT_EQ(broken.error().bus.error_number, EIO);
    EXPECT_EQ(broken.error().message, "writing the settings: simulated bus fault at call 0");
}

// The glue's own status for callbacks that run with no bus active.
TEST(SensorErrors, NoActiveBusHasItsOwnStatus) {
    SimulatedSensor sim;
    bme680_device dev = sim.make_device();
    EXPECT_EQ(bme680_init(&dev), ERROR_BUS);
    EXPECT_EQ(dev.bus_result, kNoActiveBus);
    EXPECT_TRUE(sim.log().empty());
}

TEST(SensorApi, TwoSensorsWithDifferentCalibrationsInTurn) {
    SimulatedSensor a;
    SimulatedSensor b(BUS_SPI);
    b.set_reg(reg::kParT1Lsb, 0x00);  // temp_c1 low byte: 26112 instead of 26136
    Sensor first(a, 0x76);
    Sensor second(b, 0x77);
    ASSERT_TRUE(first.init());
    ASSERT_TRUE(second.init());
    EXPECT_EQ(first.device().calib.temp_c1, 26136);
    EXPECT_EQ(second.device().calib.temp_c1, 26112);
    for (int round = 0; round < 3; ++round) {
        const auto ma = first.measure(Settings{});
        const auto mb = second.measure(Settings{});
        ASSERT_TRUE(ma && mb);
        EXPECT_EQ(ma.value().temperature_c, kHarness.temperature_c);
        EXPECT_NE(mb.value().temperature_c, kHarness.temperature_c);
    }
    EXPECT_EQ(active_bus(), nullptr);  // every guard restored what it found
}

}  // namespace
}  // namespace bme680::test
