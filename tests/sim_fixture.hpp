// Test fixture: a simulated sensor made the active bus, and a device record
// whose callbacks reach it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bme680/bme680.h"
#include "bme680/bus.hpp"
#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::test {

using sim::Call;
using sim::Fault;

// The harness reading (kHarnessField with the harness calibration) as the
// driver compensates it and as the C++ API reports it: the one sample that
// tests compare with.
struct HarnessSample {
    int16_t temperature = 2667;       // 1/100 degC
    uint32_t pressure = 101179;       // Pa
    uint32_t humidity = 49637;        // 1/1000 %RH
    uint32_t gas_resistance = 24527;  // ohm
    double temperature_c = 26.67;
    double pressure_pa = 101179.0;
    double humidity_pct = 49.637;
    double gas_ohm = 24527.0;
};
inline constexpr HarnessSample kHarness{};

// Every compensation coefficient at its type's minimum (lowest) or maximum
// (highest): the calibrations' corners that the sweeps and the readout's
// checks run through. The gas's range error is left at 0.
inline bme680_calibration lowest_calibration() {
    bme680_calibration c{};
    c.temp_c2 = INT16_MIN;
    c.temp_c3 = INT8_MIN;
    c.pres_c2 = INT16_MIN;
    c.pres_c3 = INT8_MIN;
    c.pres_c4 = INT16_MIN;
    c.pres_c5 = INT16_MIN;
    c.pres_c6 = INT8_MIN;
    c.pres_c7 = INT8_MIN;
    c.pres_c8 = INT16_MIN;
    c.pres_c9 = INT16_MIN;
    c.hum_c3 = INT8_MIN;
    c.hum_c4 = INT8_MIN;
    c.hum_c5 = INT8_MIN;
    c.hum_c7 = INT8_MIN;
    return c;  // the unsigned coefficients at 0
}

inline bme680_calibration highest_calibration() {
    bme680_calibration c{};
    c.temp_c1 = UINT16_MAX;
    c.temp_c2 = INT16_MAX;
    c.temp_c3 = INT8_MAX;
    c.pres_c1 = UINT16_MAX;
    c.pres_c2 = INT16_MAX;
    c.pres_c3 = INT8_MAX;
    c.pres_c4 = INT16_MAX;
    c.pres_c5 = INT16_MAX;
    c.pres_c6 = INT8_MAX;
    c.pres_c7 = INT8_MAX;
    c.pres_c8 = INT16_MAX;
    c.pres_c9 = INT16_MAX;
    c.pres_c10 = UINT8_MAX;
    c.hum_c1 = UINT16_MAX;
    c.hum_c2 = UINT16_MAX;
    c.hum_c3 = INT8_MAX;
    c.hum_c4 = INT8_MAX;
    c.hum_c5 = INT8_MAX;
    c.hum_c6 = UINT8_MAX;
    c.hum_c7 = INT8_MAX;
    return c;
}

// A driver sample equals the harness reading.
inline void expect_harness_sample(const bme680_sample &s) {
    EXPECT_EQ(s.temperature, kHarness.temperature);
    EXPECT_EQ(s.pressure, kHarness.pressure);
    EXPECT_EQ(s.humidity, kHarness.humidity);
    EXPECT_EQ(s.gas_resistance, kHarness.gas_resistance);
}

class SimBus {
public:
    explicit SimBus(bme680_bus_kind kind = BUS_I2C) : sensor(kind), active(sensor), dev(sensor.make_device()) {}
    SimBus(const SimBus &) = delete;
    SimBus &operator=(const SimBus &) = delete;
    // The driver never sends the chip traffic it would not understand.
    ~SimBus() { EXPECT_THAT(sensor.protocol_errors(), ::testing::IsEmpty()); }

    // Runs start-up, then forgets its traffic.
    void start() {
        ASSERT_EQ(bme680_init(&dev), RESULT_OK);
        sensor.clear_log();
    }

    [[nodiscard]] const std::vector<Call> &log() const { return sensor.log(); }

    sim::SimulatedSensor sensor;
    ActiveBus active;
    bme680_device dev;
};

class SimTest : public ::testing::Test, public SimBus {};

// Traffic comparison that prints both sequences on a mismatch.
inline void expect_traffic(const std::vector<Call> &actual, const std::vector<Call> &expected) {
    EXPECT_EQ(actual, expected) << "expected:\n" << sim::to_string(expected) << "actual:\n" << sim::to_string(actual);
}

}  // namespace bme680::test
