// Polling the field data block and filling the sample.
#include <array>

#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::read;
using sim::wait;

constexpr std::array<uint8_t, 15> kEmptyBlock{};

// n tries without new data: each read followed by a wait.
std::vector<Call> empty_tries(int n) {
    std::vector<Call> calls;
    for (int i = 0; i < n; ++i) {
        calls.push_back(read(reg::kField, 15));
        calls.push_back(wait(10));
    }
    return calls;
}

class Readout : public SimTest {
protected:
    void SetUp() override {
        start();
        dev.new_data = 7;  // marker: only a RESULT_OK readout sets it (to 1)
        sample.temperature = 111;
        sample.pressure = 222;
        sample.humidity = 333;
        sample.gas_resistance = 444;
    }

    void expect_measured_fields_untouched() const {
        EXPECT_EQ(sample.temperature, 111);
        EXPECT_EQ(sample.pressure, 222u);
        EXPECT_EQ(sample.humidity, 333u);
        EXPECT_EQ(sample.gas_resistance, 444u);
        EXPECT_EQ(dev.new_data, 7);
    }

    void expect_harness_readout() const {
        EXPECT_EQ(sample.status, 0xB0);
        EXPECT_EQ(sample.gas_profile, 0);
        EXPECT_EQ(sample.sequence, 0);
        test::expect_harness_sample(sample);
        EXPECT_EQ(dev.new_data, 1);
        EXPECT_EQ(dev.calib.fine_temp, 136561);
    }

    bme680_sample sample{};
};

TEST_F(Readout, NewDataAtTheFirstRead) {
    sensor.inject_measurement();
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), RESULT_OK);
    expect_traffic(log(), {read(reg::kField, 15)});
    expect_harness_readout();
}

TEST_F(Readout, NewDataAtTheTenthRead) {
    for (int i = 0; i < 9; ++i) {
        sensor.queue_field_block(kEmptyBlock);
    }
    sensor.queue_field_block(sim::kHarnessField);
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), RESULT_OK);
    std::vector<Call> expected = empty_tries(9);
    expected.push_back(read(reg::kField, 15));
    expect_traffic(log(), expected);
    expect_harness_readout();
}

TEST_F(Readout, NoNewDataTakesTenReadsAndTenWaits) {
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), WARNING_NO_NEW_DATA);
    expect_traffic(log(), empty_tries(10));
    EXPECT_EQ(sample.status, 0);
    EXPECT_EQ(dev.bus_result, 0);
    expect_measured_fields_untouched();
}

TEST_F(Readout, StatusBitsWithoutNewData) {
    std::array<uint8_t, 15> block{};
    block[0] = 0x7F;
    block[1] = 0x05;
    block[14] = 0x3F;
    for (int i = 0; i < 10; ++i) {
        sensor.queue_field_block(block);
    }
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), WARNING_NO_NEW_DATA);
    EXPECT_EQ(sample.status, 0x30);
    EXPECT_EQ(sample.gas_profile, 15);
    EXPECT_EQ(sample.sequence, 5);
    expect_traffic(log(), empty_tries(10));
    expect_measured_fields_untouched();
}

// A failed read ends the readout with the bus error at once; its bytes are
// never decoded, even when they carry the new-data bit.
struct FailedRead {
    int empty_reads_before;
    Fault::Delivery delivery;
};

class ReadoutFailure : public Readout, public ::testing::WithParamInterface<FailedRead> {};

TEST_P(ReadoutFailure, ReportsTheBusErrorAndKeepsTheSample) {
    const FailedRead p = GetParam();
    sensor.inject_measurement();
    for (int i = 0; i < p.empty_reads_before; ++i) {
        sensor.queue_field_block(kEmptyBlock);
    }
    sensor.fail_call(static_cast<std::size_t>(p.empty_reads_before), Fault{9, p.delivery});
    sample.status = 0x55;
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), ERROR_BUS);
    EXPECT_EQ(dev.bus_result, 9);
    std::vector<Call> expected = empty_tries(p.empty_reads_before);
    expected.push_back(read(reg::kField, 15));
    expect_traffic(log(), expected);
    if (p.empty_reads_before == 0) {
        EXPECT_EQ(sample.status, 0x55);
    }
    expect_measured_fields_untouched();
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadoutFailure,
                         ::testing::Values(FailedRead{.empty_reads_before = 0, .delivery = Fault::Delivery::Nothing},
                                           FailedRead{.empty_reads_before = 3, .delivery = Fault::Delivery::Nothing},
                                           FailedRead{.empty_reads_before = 0,
                                                      .delivery = Fault::Delivery::Data},  // block with new-data bit
                                           FailedRead{.empty_reads_before = 9, .delivery = Fault::Delivery::Garbage}));

TEST_F(Readout, MissingSampleIsRefused) {
    EXPECT_EQ(bme680_get_sensor_data(nullptr, &dev), ERROR_NULL_POINTER);
    EXPECT_TRUE(log().empty());
}

TEST_F(Readout, NegativePressureIsStoredAsZero) {
    std::array<uint8_t, 15> block = sim::kHarnessField;
    block[2] = 0xFF;  // raw pressure 0xFFFFF compensates to -20330 Pa
    block[3] = 0xFF;
    block[4] = 0xF0;
    sensor.queue_field_block(block);
    EXPECT_EQ(bme680_get_sensor_data(&sample, &dev), RESULT_OK);
    EXPECT_EQ(sample.pressure, 0u);
    EXPECT_EQ(sample.temperature, kHarness.temperature);
}

TEST(ReadoutEndToEnd, StartUpThenTheHarnessBlock) {
    SimBus bus;
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    bus.sensor.queue_field_block(sim::kHarnessField);
    bme680_sample sample{};
    ASSERT_EQ(bme680_get_sensor_data(&sample, &bus.dev), RESULT_OK);
    expect_harness_sample(sample);
    EXPECT_EQ(sample.status, 0xB0);
}

}  // namespace
}  // namespace bme680::test
