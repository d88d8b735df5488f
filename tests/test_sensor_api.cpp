// The C++ API's measurement cycle on the simulated sensor's clock.
#include "bme680/sensor.hpp"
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

TEST(SensorApi, WaitsExactlyTheProfileDurationAndPollsOnce) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    sim.clear_log();
    const uint64_t start = sim.now_ms();
    Settings settings;  // oversampling 2/4/1: conversion 17 ms, heater 150 ms
    const auto m = sensor.measure(settings);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(sensor.last_wait_ms(), 167);
    EXPECT_EQ(sim.now_ms() - start, 167u);  // no other wait: the sensor was asleep
    EXPECT_EQ(reads_of(sim.log(), 0x1D), 1u);
    const Measurement &v = m.value();
    EXPECT_DOUBLE_EQ(v.temperature_c, 26.67);
    EXPECT_DOUBLE_EQ(v.pressure_pa, 101179.0);
    EXPECT_DOUBLE_EQ(v.humidity_pct, 49.637);
    EXPECT_DOUBLE_EQ(v.gas_ohm, 24527.0);
    EXPECT_TRUE(v.new_data && v.gas_valid && v.heat_stable);
    EXPECT_EQ(sim.reg(0x74) & 0x03, 0);
    EXPECT_EQ(sim.reg(0x72), 0x01);
    EXPECT_EQ(sim.reg(0x74) >> 2, (2 << 3) | 3);
    EXPECT_EQ(sim.reg(0x75), 2 << 2);
}

TEST(SensorApi, WithoutGasTheHeaterStaysOff) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    ASSERT_TRUE(sensor.init());
    sim.clear_log();
    Settings settings;
    settings.gas = false;
    const auto m = sensor.measure(settings);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m.value().gas_valid);
    EXPECT_EQ(sensor.last_wait_ms(), 17);
    EXPECT_EQ(sim.reg(0x70), 0x08);
    EXPECT_EQ(sim.reg(0x71) & 0x10, 0);
    for (const Call &c : sim.log()) {
        EXPECT_FALSE(c.kind == Call::Kind::Write && c.reg == 0x5A) << "heater profile written";
    }
}

TEST(SensorApi, ErrorsNameTheStep) {
    SimulatedSensor sim;
    Sensor sensor(sim, 0x76);
    sim.set_reg(0xD0, 0x60);
    auto started = sensor.init();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().step, Step::Init);
    EXPECT_EQ(started.error().code, ERROR_NO_DEVICE);

    sim.set_reg(0xD0, 0x61);
    ASSERT_TRUE(sensor.init());
    Settings bad;
    bad.temperature_oversampling = 3;
    EXPECT_EQ(sensor.measure(bad).error().step, Step::Settings);

    sim.set_stuck(true);
    const auto late = sensor.measure(Settings{});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().step, Step::Readout);
    EXPECT_EQ(late.error().code, WARNING_NO_NEW_DATA);

    sim.set_stuck(false);
    sim.fail_from(0);
    const auto broken = sensor.measure(Settings{});
    EXPECT_EQ(broken.error().step, Step::Settings);
    EXPECT_EQ(broken.error().code, ERROR_BUS);
}

TEST(SensorApi, TwoSensorsWithDifferentCalibrationsInTurn) {
    SimulatedSensor a;
    SimulatedSensor b(BUS_SPI);
    b.set_reg(0xE9, 0x00);  // temp_c1 low byte: 26112 instead of 26136
    Sensor first(a, 0x76);
    Sensor second(b, 0x77);
    ASSERT_TRUE(first.init());
    ASSERT_TRUE(second.init());
    EXPECT_EQ(first.device().calib.temp_c1, 26136);
    EXPECT_EQ(second.device().calib.temp_c1, 26112);
    double t_first = 0;
    double t_second = 0;
    for (int round = 0; round < 3; ++round) {
        const auto ma = first.measure(Settings{});
        const auto mb = second.measure(Settings{});
        ASSERT_TRUE(ma && mb);
        if (round == 0) {
            t_first = ma.value().temperature_c;
            t_second = mb.value().temperature_c;
        }
        EXPECT_DOUBLE_EQ(ma.value().temperature_c, t_first);
        EXPECT_DOUBLE_EQ(mb.value().temperature_c, t_second);
    }
    EXPECT_DOUBLE_EQ(t_first, 26.67);
    EXPECT_NE(t_first, t_second);
    EXPECT_EQ(active_bus(), nullptr);  // every guard restored what it found
}

TEST(SensorApi, RatioAndFilterCodes) {
    EXPECT_EQ(oversampling_code(0), 0);
    EXPECT_EQ(oversampling_code(16), 5);
    EXPECT_EQ(oversampling_code(3), -1);
    EXPECT_EQ(filter_code(127), 7);
    EXPECT_EQ(filter_code(2), -1);
}

}  // namespace
}  // namespace bme680::test
