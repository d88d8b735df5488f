// Test fixture: a simulated sensor made the active bus, and a device record
// whose callbacks reach it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "bme680/bme680.h"
#include "bme680/bus.hpp"
#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::test {

using sim::Call;
using sim::Fault;

class SimBus {
public:
    explicit SimBus(bme680_bus_kind kind = BUS_I2C) : sensor(kind), active(sensor), dev(sensor.make_device()) {}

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
