// The simulated sensor itself: scenes in physical units that the driver
// reads back, the traffic it refuses or ignores, and its call counter.
#include "bme680/sensor.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::Conditions;
using sim::SimulatedSensor;

struct Scene {
    const char *name;
    Conditions conditions;
};

class SimScene : public ::testing::TestWithParam<Scene> {};

// The driver's integer compensation turns the raw values back into the
// scene, within the resolution of the readings.
TEST_P(SimScene, DriverReadsTheSceneBack) {
    const Conditions &want = GetParam().conditions;
    SimulatedSensor sim;
    sim.set_conditions(want);
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    const auto m = sensor.measure(Settings{});
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_NEAR(*m.value().temperature_c, want.temperature_c, 0.015);
    EXPECT_NEAR(*m.value().pressure_pa, want.pressure_pa, 3.0);
    EXPECT_NEAR(*m.value().humidity_pct, want.humidity_pct, 0.02);
    ASSERT_TRUE(m.value().gas_ohm.has_value());
    EXPECT_NEAR(*m.value().gas_ohm / want.gas_ohm, 1.0, 0.01);  // the 10-bit reading's steps
    EXPECT_TRUE(sim.protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SimScene,
    ::testing::Values(
        Scene{"room", {.temperature_c = 22.0, .pressure_pa = 100000.0, .humidity_pct = 45.0, .gas_ohm = 50000.0}},
        Scene{"voc_event", {.temperature_c = 22.0, .pressure_pa = 100000.0, .humidity_pct = 45.0, .gas_ohm = 25000.0}},
        Scene{"cold_dry_high",
              {.temperature_c = -10.0, .pressure_pa = 70000.0, .humidity_pct = 10.0, .gas_ohm = 300000.0}},
        Scene{"hot_humid", {.temperature_c = 40.0, .pressure_pa = 103000.0, .humidity_pct = 90.0, .gas_ohm = 5000.0}}),
    [](const auto &p) { return std::string{p.param.name}; });

TEST(SimProtocol, RecordsTrafficTheChipWouldIgnoreOrMisread) {
    struct Case {
        const char *name;
        bme680_bus_kind kind;
        bool write;
        uint8_t reg;
        std::vector<uint8_t> bytes;
        const char *error;
    };
    const Case cases[] = {
        {.name = "read-only field data",
         .kind = BUS_I2C,
         .write = true,
         .reg = 0x1D,
         .bytes = {0x00},
         .error = "write of 0x00 to read-only register 0x1d"},
        {.name = "read-only calibration",
         .kind = BUS_I2C,
         .write = true,
         .reg = 0x74,
         .bytes = {0x00, 0x8A, 0x12},
         .error = "write of 0x12 to read-only register 0x8a"},
        {.name = "half a pair",
         .kind = BUS_I2C,
         .write = true,
         .reg = 0x74,
         .bytes = {0x00, 0x75},
         .error = "write of 2 bytes at 0x74: half a pair at the end"},
        {.name = "spi read without the read bit",
         .kind = BUS_SPI,
         .write = false,
         .reg = 0x50,
         .bytes = {0x00},
         .error = "four-wire read of 0x50 without the read bit"},
        {.name = "spi write with the read bit",
         .kind = BUS_SPI,
         .write = true,
         .reg = 0xF4,
         .bytes = {0x00},
         .error = "four-wire write of 0xf4 with the read bit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedSensor sim(c.kind);
        const uint8_t before = sim.reg(reg::kParT2Lsb);
        std::vector<uint8_t> data = c.bytes;
        const int8_t status = c.write ? sim.write(0x76, c.reg, data.data(), static_cast<uint16_t>(data.size()))
                                      : sim.read(0x76, c.reg, data.data(), static_cast<uint16_t>(data.size()));
        ASSERT_EQ(sim.protocol_errors().size(), 1u);
        EXPECT_EQ(sim.protocol_errors()[0], c.error);
        EXPECT_EQ(sim.reg(reg::kParT2Lsb), before) << "read-only registers keep their value";
        (void)status;
    }
}

// With the log off, faults by index still count every call.
// Only the reset command resets the chip: the controls go back to zero,
// identification and calibration stay.
TEST(SimReset, OnlyTheResetCommandClearsTheControls) {
    SimulatedSensor sim;
    const uint8_t osrs_h = 5;
    ASSERT_EQ(sim.write(0x76, reg::kCtrlHum, &osrs_h, 1), 0);
    const uint8_t calib = sim.reg(reg::kParT2Lsb);
    const uint8_t not_the_command = 0xB5;
    ASSERT_EQ(sim.write(0x76, reg::kReset, &not_the_command, 1), 0);
    EXPECT_EQ(sim.reg(reg::kCtrlHum), osrs_h);
    const uint8_t command = 0xB6;
    ASSERT_EQ(sim.write(0x76, reg::kReset, &command, 1), 0);
    EXPECT_EQ(sim.reg(reg::kCtrlHum), 0);
    EXPECT_EQ(sim.reg(reg::kParT2Lsb), calib);
    EXPECT_EQ(sim.reg(reg::kChipId), 0x61);
    EXPECT_TRUE(sim.protocol_errors().empty());
}

// The simulated conversion ends on the millisecond the C++ API's wait ends,
// not one earlier: a simulator that finished early would hide an API that
// waited too little. Cycle sums 19 and 20 end within 0.1 ms of a millisecond.
TEST(SimTiming, ConversionEndsExactlyWhenTheApiWaitEnds) {
    const unsigned cases[][3] = {{0, 0, 0}, {1, 1, 1}, {2, 4, 1}, {16, 2, 1}, {16, 4, 0}, {16, 16, 16}};
    for (const auto &[t, p, h] : cases) {
        SimulatedSensor sim;
        Settings s;
        s.temperature_oversampling = t;
        s.pressure_oversampling = p;
        s.humidity_oversampling = h;
        s.gas = false;
        const auto hum = static_cast<uint8_t>(oversampling_code(h));
        const auto meas = static_cast<uint8_t>(oversampling_code(t) << 5 | oversampling_code(p) << 2 | MODE_FORCED);
        ASSERT_EQ(sim.write(0x76, reg::kCtrlHum, &hum, 1), 0);
        ASSERT_EQ(sim.write(0x76, reg::kCtrlMeas, &meas, 1), 0);
        sim.delay_ms(measurement_wait_ms(s) - 1);
        EXPECT_EQ(sim.reg(reg::kField) & 0x80, 0) << t << "/" << p << "/" << h << ": done a millisecond early";
        sim.delay_ms(1);
        EXPECT_NE(sim.reg(reg::kField) & 0x80, 0) << t << "/" << p << "/" << h;
    }
}

TEST(SimCounter, CountsCallsWithTheLogOff) {
    SimulatedSensor sim;
    sim.set_logging(false);
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    const std::size_t startup = sim.bus_calls();
    EXPECT_GT(startup, 5u);
    EXPECT_TRUE(sim.log().empty());
    sim.fail_call(startup);  // the first call of the next measurement
    EXPECT_FALSE(sensor.measure(Settings{}));
    EXPECT_EQ(sim.bus_calls(), startup + 1);
}

}  // namespace
}  // namespace bme680::test
