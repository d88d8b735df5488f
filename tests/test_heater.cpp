// Heater set-point encodings and heater profile 0.
#include "driver/internal.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using internal::calc_heater_dur;
using internal::calc_heater_res;
using sim::read;
using sim::write;

// The heater calibration of the harness's sensor.
bme680_device heater_record() {
    bme680_device dev{};
    dev.calib.gas_c1 = -30;
    dev.calib.gas_c2 = -21618;
    dev.calib.gas_c3 = 18;
    return dev;
}

struct ResCase {
    uint16_t target;
    int8_t ambient;
    uint8_t heat_range;
    int8_t heat_value;
    uint8_t expected;
};

class HeaterResistance : public ::testing::TestWithParam<ResCase> {};

TEST_P(HeaterResistance, Codes) {
    const ResCase c = GetParam();
    bme680_device dev = heater_record();
    dev.ambient_temp = c.ambient;
    dev.calib.heat_range = c.heat_range;
    dev.calib.heat_value = c.heat_value;
    EXPECT_EQ(calc_heater_res(c.target, &dev), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HarnessCalibration, HeaterResistance,
    ::testing::Values(ResCase{320, 0, 0, 0, 179}, ResCase{320, 25, 0, 0, 179}, ResCase{320, -56, 0, 0, 179},
                      // clamps at 200 and 400 degrees
                      ResCase{0, 0, 0, 0, 140}, ResCase{150, 0, 0, 0, 140}, ResCase{199, 0, 0, 0, 140},
                      ResCase{200, 0, 0, 0, 140}, ResCase{201, 0, 0, 0, 140}, ResCase{250, 0, 0, 0, 156},
                      ResCase{300, 0, 0, 0, 172}, ResCase{350, 0, 0, 0, 188}, ResCase{399, 0, 0, 0, 204},
                      ResCase{400, 0, 0, 0, 205}, ResCase{401, 0, 0, 0, 205}, ResCase{450, 0, 0, 0, 205},
                      ResCase{65535, 0, 0, 0, 205},
                      // every heater range, both ends of the heater value (the quotient 269 wraps to 13)
                      ResCase{320, 0, 1, 0, 126}, ResCase{320, 0, 2, 0, 91}, ResCase{320, 0, 3, 0, 66},
                      ResCase{320, 0, 0, 127, 125}, ResCase{320, 0, 0, -128, 13}));

TEST(HeaterResistance, ExtremeCalibrationAndTheAmbientTerm) {
    bme680_device dev{};
    dev.calib.gas_c1 = 127;
    dev.calib.gas_c2 = 32767;
    dev.calib.heat_value = -128;
    EXPECT_EQ(calc_heater_res(400, &dev), 216);  // quotient 472

    dev = heater_record();
    dev.calib.gas_c3 = 100;
    const std::tuple<uint16_t, int8_t, uint8_t> cases[] = {
        {276, 0, 164}, {276, 127, 165}, {255, 0, 158}, {255, -128, 157}};
    for (const auto &[target, ambient, code] : cases) {
        dev.ambient_temp = ambient;
        EXPECT_EQ(calc_heater_res(target, &dev), code) << target << " at " << +ambient;
    }
}

TEST(HeaterDuration, CodesAtTheirBoundaries) {
    const std::pair<uint16_t, uint8_t> cases[] = {{0, 0x00},    {1, 0x01},    {63, 0x3F},   {64, 0x50},   {100, 0x59},
                                                  {150, 0x65},  {252, 0x7F},  {256, 0x90},  {1000, 0xBE}, {1024, 0xD0},
                                                  {4031, 0xFE}, {4032, 0xFF}, {65535, 0xFF}};
    for (const auto &[ms, code] : cases) {
        EXPECT_EQ(calc_heater_dur(ms), code) << ms;
    }
}

TEST(HeaterDuration, DecodingNeverExceedsTheEncodedDuration) {
    for (uint32_t ms = 0; ms <= 4032; ++ms) {
        const uint16_t decoded = internal::heater_dur_from_code(calc_heater_dur(static_cast<uint16_t>(ms)));
        ASSERT_LE(decoded, ms);
        ASSERT_EQ(calc_heater_dur(decoded), calc_heater_dur(static_cast<uint16_t>(ms))) << ms;
    }
}

class HeaterProfile : public SimTest {
protected:
    void SetUp() override {
        dev.calib.gas_c1 = -30;
        dev.calib.gas_c2 = -21618;
        dev.calib.gas_c3 = 18;
        dev.mode = MODE_FORCED;
        dev.heater.heater_temp = 320;
        dev.heater.heater_ms = 150;
        dev.heater.profile = 7;
    }
};

TEST_F(HeaterProfile, WritesProfileZeroInOneWrite) {
    EXPECT_EQ(internal::set_gas_config(&dev), RESULT_OK);
    expect_traffic(log(), {write(0x5A, {0xB3, 0x64, 0x65})});
    EXPECT_EQ(dev.heater.profile, 0);
    EXPECT_EQ(sensor.reg(0x5A), 0xB3);
    EXPECT_EQ(sensor.reg(0x64), 0x65);
}

TEST(HeaterProfileSpi, SwitchesPageThenWrites) {
    SimBus bus(BUS_SPI);
    bus.dev.mode = MODE_FORCED;
    bus.dev.heater.heater_temp = 320;
    bus.dev.heater.heater_ms = 150;
    bus.dev.calib.gas_c1 = -30;
    bus.dev.calib.gas_c2 = -21618;
    bus.dev.calib.gas_c3 = 18;
    EXPECT_EQ(internal::set_gas_config(&bus.dev), RESULT_OK);
    expect_traffic(bus.log(), {read(0xF3, 1), write(0x73, {0x10}), write(0x5A, {0xB3, 0x64, 0x65})});

    bus.sensor.clear_log();
    EXPECT_EQ(internal::get_gas_config(&bus.dev), RESULT_OK);
    expect_traffic(bus.log(), {read(0xDA, 10), read(0xE4, 10)});
}

TEST_F(HeaterProfile, OnlyInForcedMode) {
    for (const uint8_t mode : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
        dev.mode = mode;
        EXPECT_EQ(internal::set_gas_config(&dev), WARNING_MODE_NOT_FORCED);
        EXPECT_EQ(dev.heater.profile, 7);
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(HeaterProfile, FailedWriteStillNamesProfileZero) {
    sensor.fail_call(0);
    EXPECT_EQ(internal::set_gas_config(&dev), ERROR_BUS);
    EXPECT_EQ(dev.heater.profile, 0);
}

TEST_F(HeaterProfile, ReadBackDecodesProfileZero) {
    ASSERT_EQ(internal::set_gas_config(&dev), RESULT_OK);
    sensor.clear_log();
    dev.heater.heater_temp = 0;
    dev.heater.heater_ms = 0;
    EXPECT_EQ(internal::get_gas_config(&dev), RESULT_OK);
    expect_traffic(log(), {read(0x5A, 10), read(0x64, 10)});
    EXPECT_EQ(calc_heater_res(dev.heater.heater_temp, &dev), 0xB3);
    EXPECT_LE(dev.heater.heater_temp, 320);
    EXPECT_EQ(dev.heater.heater_ms, 148);  // 37 * 4: the code keeps no remainder
}

TEST_F(HeaterProfile, EitherFailedReadIsReported) {
    sensor.set_reg(0x5A, 0xB3);
    sensor.set_reg(0x64, 0x65);
    sensor.fail_call(0, Fault{-3, Fault::Delivery::Garbage});
    EXPECT_EQ(internal::get_gas_config(&dev), ERROR_BUS);
    EXPECT_EQ(dev.heater.heater_temp, 320);  // unchanged
    EXPECT_EQ(dev.heater.heater_ms, 148);    // the second read succeeded
    EXPECT_EQ(log().size(), 2u);

    sensor.clear_log();
    sensor.clear_faults();
    sensor.fail_call(1, Fault{-3, Fault::Delivery::Garbage});
    dev.heater.heater_ms = 150;
    EXPECT_EQ(internal::get_gas_config(&dev), ERROR_BUS);
    EXPECT_EQ(dev.heater.heater_ms, 150);
}

TEST(HeaterProfileSpi, FailedPageSelectionReadsNoBlock) {
    SimBus bus(BUS_SPI);
    bus.dev.heater.heater_temp = 320;
    bus.dev.heater.heater_ms = 150;
    bus.sensor.fail_call(0);
    EXPECT_EQ(internal::get_gas_config(&bus.dev), ERROR_BUS);
    expect_traffic(bus.log(), {read(0xF3, 1)});
    EXPECT_EQ(bus.dev.heater.heater_temp, 320);
    EXPECT_EQ(bus.dev.heater.heater_ms, 150);
}

}  // namespace
}  // namespace bme680::test
