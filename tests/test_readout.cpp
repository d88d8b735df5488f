// Polling the field data block and filling the sample.
#include <array>
#include <cstring>
#include <random>
#include <string>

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

// The readout computed again from the register layout and the 32-bit
// algorithms, step by step as they are defined, in 64-bit arithmetic with
// truncating divisions: a reference written apart from the driver's code.
struct Reference {
    int16_t temperature;
    int32_t fine_temp;
    uint32_t pressure;
    uint32_t humidity;
    uint32_t gas_resistance;
};

Reference reference_readout(const std::array<uint8_t, 15> &b, const bme680_calibration &c) {
    const int64_t raw_p = int64_t{b[2]} * 4096 + b[3] * 16 + b[4] / 16;
    const int64_t raw_t = int64_t{b[5]} * 4096 + b[6] * 16 + b[7] / 16;
    const int64_t raw_h = int64_t{b[8]} * 256 + b[9];
    const int64_t raw_g = int64_t{b[13]} * 4 + b[14] / 64;
    const unsigned range = b[14] % 16;

    Reference r{};
    const int64_t x = raw_t / 8 - c.temp_c1 * 2;
    const int64_t a = x * c.temp_c2 / 2048;
    const int64_t h2 = x / 2;
    const int64_t sq = h2 * h2 / 4096 * (c.temp_c3 * 16) / 16384;
    r.fine_temp = static_cast<int32_t>(a + sq);
    r.temperature = static_cast<int16_t>((int64_t{r.fine_temp} * 5 + 128) / 256);

    const int64_t t = r.fine_temp / 2 - 64000;
    const int64_t s = (t / 4) * (t / 4);
    int64_t o = s / 2048;
    o = o * c.pres_c6 / 4;
    o = o + t * c.pres_c5 * 2;
    o = o / 4 + int64_t{c.pres_c4} * 65536;
    int64_t k = s / 8192;
    k = k * (c.pres_c3 * 32) / 8 + c.pres_c2 * k / 2;
    k = k / 262144;
    k = (32768 + k) * c.pres_c1 / 32768;
    int64_t p = 1048576 - raw_p;
    p = (p - o / 4096) * 3125;
    p = p / k * 2;
    const int64_t pa = (p / 8) * (p / 8) / 8192 * c.pres_c9 / 4096;
    const int64_t pb = (p / 4) * c.pres_c8 / 8192;
    const int64_t pc = (p / 256) * (p / 256) * (p / 256) * c.pres_c10 / 131072;
    r.pressure = static_cast<uint32_t>(p + (pa + pb + pc + c.pres_c7 * 128) / 16);

    const int64_t tc = (int64_t{r.fine_temp} * 5 + 128) / 256;
    const int64_t hx = raw_h - c.hum_c1 * 16 - tc * c.hum_c3 / 200;
    const int64_t u = tc * c.hum_c4 / 100;
    const int64_t v = tc * c.hum_c5 / 100;
    const int64_t w = tc * v / 6400;
    const int64_t hy = (u + w + 16384) * c.hum_c2 / 1024;
    const int64_t z = hx * hy;
    const int64_t hw = (c.hum_c6 * 128 + tc * c.hum_c7 / 100) / 16;
    const int64_t hr = (z / 16384) * (z / 16384) / 1024;
    const int64_t hv = hw * hr / 2;
    const int64_t hum = (z + hv) / 1024 * 1000 / 4096;
    r.humidity = static_cast<uint32_t>(hum > 100000 ? 100000 : hum < 0 ? 0 : hum);

    constexpr int64_t kFactor1[16] = {2147483647, 2147483647, 2147483647, 2147483647, 2147483647, 2126008810,
                                      2147483647, 2130303777, 2147483647, 2147483647, 2143188679, 2136746228,
                                      2147483647, 2126008810, 2147483647, 2147483647};
    const int64_t ga = (1340 + 5 * c.range_error) * kFactor1[range] / 65536;
    const int64_t gb = (raw_g - 512) * 32768 + ga;
    const int64_t gc = (int64_t{125000} << (15 - range)) * ga / 512;  // the rows on the pattern only
    r.gas_resistance = static_cast<uint32_t>((gc + gb / 2) / gb);
    return r;
}

// Blocks whose pressure, temperature and humidity low bits are all set
// (the harness block's temperature nibble vanishes in raw / 8), with
// unused bits set too, and gas ranges whose second table rows follow the
// pattern; each chosen so that the temperature's rounding carries.
struct ReferenceBlock {
    const char *name;
    std::array<uint8_t, 15> block;
};

class ReadoutAgainstTheReference : public ::testing::TestWithParam<ReferenceBlock> {};

TEST_P(ReadoutAgainstTheReference, EveryFieldBitForBit) {
    SimBus bus;
    bus.start();
    const std::array<uint8_t, 15> &block = GetParam().block;
    bus.sensor.queue_field_block(block);
    bme680_sample sample{};
    ASSERT_EQ(bme680_get_sensor_data(&sample, &bus.dev), RESULT_OK);
    const Reference want = reference_readout(block, bus.dev.calib);
    // The block catches a temperature that drops its rounding.
    ASSERT_GE((int64_t{want.fine_temp} * 5) % 256, 128) << "choose a block whose rounding carries";
    EXPECT_EQ(bus.dev.calib.fine_temp, want.fine_temp);
    EXPECT_EQ(sample.temperature, want.temperature);
    EXPECT_EQ(sample.pressure, want.pressure);
    EXPECT_EQ(sample.humidity, want.humidity);
    EXPECT_EQ(sample.gas_resistance, want.gas_resistance);
    EXPECT_EQ(sample.status, (block[14] & 0x30) | 0x80);
    EXPECT_EQ(sample.gas_profile, block[0] & 0x0F);
    EXPECT_EQ(sample.sequence, block[1]);
}

INSTANTIATE_TEST_SUITE_P(
    LowBitsSet, ReadoutAgainstTheReference,
    ::testing::Values(
        ReferenceBlock{"Warm",
                       {0x83, 0x2c, 0x4f, 0xbb, 0x9f, 0x7a, 0xba, 0xf3, 0x4d, 0xa7, 0xff, 0xff, 0xff, 0xdd, 0xf6}},
        ReferenceBlock{"Cool",
                       {0x89, 0x07, 0x51, 0x2e, 0xd3, 0x6f, 0x0c, 0xb7, 0x5a, 0x19, 0x00, 0x00, 0x00, 0x8b, 0x6c}},
        ReferenceBlock{"Hot",
                       {0x80, 0xff, 0x4a, 0x91, 0x7c, 0x85, 0x3e, 0xf6, 0x3f, 0xe1, 0x12, 0x34, 0x56, 0x41, 0x9f}}),
    [](const ::testing::TestParamInfo<ReferenceBlock> &p) { return std::string{p.param.name}; });

// The readout's own compensation of a block (inlined where the build
// optimises for speed, with the bounds that the block's widths make
// redundant left out) against the operations on the same readings: every
// field the same, for blocks from seeded random bytes and the raw values'
// ends, under calibrations at the ends of every coefficient's type, where
// the temperature saturates and fine_temp reaches its bound.
uint8_t g_block[15];

int8_t block_read(uint8_t /*addr*/, uint8_t /*reg*/, uint8_t *data, uint16_t len) {
    std::memcpy(data, g_block, len < sizeof g_block ? len : sizeof g_block);
    return 0;
}
int8_t no_write(uint8_t /*addr*/, uint8_t /*reg*/, uint8_t * /*data*/, uint16_t /*len*/) {
    return 0;
}
void no_wait(uint32_t /*ms*/) {}

TEST(ReadoutCompensation, TheOperationsOnTheSameReadings) {
    bme680_calibration harness{};
    {
        SimBus bus;
        bus.start();
        harness = bus.dev.calib;
    }
    bme680_calibration lo = lowest_calibration();
    lo.range_error = INT8_MIN;
    bme680_calibration hi = highest_calibration();
    hi.range_error = INT8_MAX;
    bme680_calibration cold = hi;  // temperature saturating low
    cold.temp_c1 = 0;
    cold.temp_c2 = INT16_MIN;
    // Above 327.67 degC, with a humidity between its ends that the
    // temperature moves: the humidity takes the temperature unsaturated.
    bme680_calibration hot{};
    hot.temp_c2 = INT16_MAX;
    hot.hum_c2 = 400;
    hot.hum_c3 = 1;
    std::mt19937 rng(680);
    const auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    std::vector<bme680_calibration> cals{harness, lo, hi, cold, hot};
    for (int i = 0; i < 4; ++i) {
        bme680_calibration r{};
        auto *bytes = reinterpret_cast<uint8_t *>(&r);
        for (std::size_t k = 0; k < sizeof r; ++k) {
            bytes[k] = byte();
        }
        r.range_error = static_cast<int8_t>(r.range_error >> 4);
        cals.push_back(r);
    }
    int saturated = 0;
    for (std::size_t ci = 0; ci < cals.size(); ++ci) {
        bme680_device dev{};
        dev.bus_kind = BUS_I2C;
        dev.bus_read = block_read;
        dev.bus_write = no_write;
        dev.delay_ms = no_wait;
        for (int n = 0; n < 20000; ++n) {
            for (uint8_t &b : g_block) {
                b = byte();
            }
            if (n < 4) {  // the raw temperatures' and pressures' ends
                const uint8_t end = (n & 1) != 0 ? 0xFF : 0x00;
                const uint8_t other = (n & 2) != 0 ? 0xFF : 0x00;
                g_block[2] = g_block[3] = g_block[4] = other;
                g_block[5] = g_block[6] = g_block[7] = end;
            }
            g_block[0] |= 0x80;  // new data
            dev.calib = cals[ci];
            bme680_sample got{};
            ASSERT_EQ(bme680_get_sensor_data(&got, &dev), RESULT_OK);
            const int32_t fine = dev.calib.fine_temp;

            bme680_device ops{};
            ops.calib = cals[ci];
            const auto raw20 = [](unsigned at) {
                return uint32_t{g_block[at]} << 12 | uint32_t{g_block[at + 1]} << 4 | uint32_t{g_block[at + 2]} >> 4;
            };
            const int16_t temperature = calc_temperature(static_cast<int32_t>(raw20(5)), &ops);
            const int32_t pressure = calc_pressure(raw20(2), &ops);
            const uint32_t humidity =
                internal::calc_humidity(static_cast<uint16_t>(g_block[8] << 8 | g_block[9]), &ops);
            const uint32_t gas =
                internal::calc_gas_resistance(static_cast<uint16_t>(g_block[13] << 2 | g_block[14] >> 6),
                                              static_cast<uint8_t>(g_block[14] & 0x0F), &ops);
            ASSERT_EQ(fine, ops.calib.fine_temp) << ci << " " << n;
            ASSERT_EQ(got.temperature, temperature) << ci << " " << n;
            ASSERT_EQ(got.pressure, pressure < 0 ? 0u : static_cast<uint32_t>(pressure)) << ci << " " << n;
            ASSERT_EQ(got.humidity, humidity) << ci << " " << n;
            ASSERT_EQ(got.gas_resistance, gas) << ci << " " << n;
            if ((temperature == INT16_MAX || temperature == INT16_MIN) && humidity > 0 && humidity < 100000) {
                ++saturated;
            }
        }
    }
    EXPECT_GT(saturated, 1000);  // saturated temperatures with a humidity between its ends are among the cases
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
