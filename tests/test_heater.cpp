// Heater set-point encodings and heater profile 0.
#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using internal::calc_heater_dur;
using internal::calc_heater_res;
using sim::read;
using sim::write;

// The heater calibration of the harness's sensor.
bme680_device heater_record() {
    // Heater range, heater value and ambient temperature stay zero here; tests that need others
    // set them on the copy they get.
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

// The parameterised cases run as HarnessCalibration/HeaterResistance, apart from the plain tests
// that share the name HeaterResistance.
class HeaterResistance : public ::testing::TestWithParam<ResCase> {};

TEST_P(HeaterResistance, Codes) {
    const ResCase c = GetParam();
    bme680_device dev = heater_record();
    dev.ambient_temp = c.ambient;
    dev.calib.heat_range = c.heat_range;
    dev.calib.heat_value = c.heat_value;
    EXPECT_EQ(calc_heater_res(c.target, &dev), c.expected);
}

// With this calibration about three degrees share a code: going from 250 to 300 degrees moves it
// by 16 (156 to 172). That is why 201 still gives the 140 of 200, and the ambient temperatures
// tried leave 179 unchanged.
INSTANTIATE_TEST_SUITE_P(
    HarnessCalibration, HeaterResistance,
    ::testing::Values(ResCase{.target = 320, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 179},
                      ResCase{.target = 320, .ambient = 25, .heat_range = 0, .heat_value = 0, .expected = 179},
                      ResCase{.target = 320, .ambient = -56, .heat_range = 0, .heat_value = 0, .expected = 179},
                      // clamps at 200 and 400 degrees
                      ResCase{.target = 0, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 140},
                      ResCase{.target = 150, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 140},
                      ResCase{.target = 199, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 140},
                      ResCase{.target = 200, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 140},
                      ResCase{.target = 201, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 140},
                      ResCase{.target = 250, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 156},
                      ResCase{.target = 300, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 172},
                      ResCase{.target = 350, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 188},
                      ResCase{.target = 399, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 204},
                      ResCase{.target = 400, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 205},
                      ResCase{.target = 401, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 205},
                      ResCase{.target = 450, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 205},
                      ResCase{.target = 65535, .ambient = 0, .heat_range = 0, .heat_value = 0, .expected = 205},
                      // every heater range, both ends of the heater value (the quotient 269 wraps to 13)
                      ResCase{.target = 320, .ambient = 0, .heat_range = 1, .heat_value = 0, .expected = 126},
                      ResCase{.target = 320, .ambient = 0, .heat_range = 2, .heat_value = 0, .expected = 91},
                      ResCase{.target = 320, .ambient = 0, .heat_range = 3, .heat_value = 0, .expected = 66},
                      ResCase{.target = 320, .ambient = 0, .heat_range = 0, .heat_value = 127, .expected = 125},
                      ResCase{.target = 320, .ambient = 0, .heat_range = 0, .heat_value = -128, .expected = 13}));

TEST(HeaterResistance, ExtremeCalibrationAndTheAmbientTerm) {
    bme680_device dev{};
    dev.calib.gas_c1 = 127;
    dev.calib.gas_c2 = 32767;
    dev.calib.heat_value = -128;
    EXPECT_EQ(calc_heater_res(400, &dev), 216);  // quotient 472

    // gas_c3 goes from 18 to 100 so that the ambient temperature shows in the code: at 276
    // degrees, 127 of ambient raises 164 to 165, and at 255 degrees, -128 lowers 158 to 157.
    dev = heater_record();
    dev.calib.gas_c3 = 100;
    const std::tuple<uint16_t, int8_t, uint8_t> cases[] = {
        {276, 0, 164}, {276, 127, 165}, {255, 0, 158}, {255, -128, 157}};
    for (const auto &[target, ambient, code] : cases) {
        dev.ambient_temp = ambient;
        EXPECT_EQ(calc_heater_res(target, &dev), code) << target << " at " << +ambient;
    }
}

// With the steepest calibration the code moves with nearly every degree, so
// a clamp a degree off shows: 199 and 401 encode as 200 and 400 do.
TEST(HeaterResistance, ClampsExactlyAtTwoHundredAndFourHundred) {
    bme680_device dev{};
    dev.calib.gas_c1 = 127;
    dev.calib.gas_c2 = 32767;
    // The neighbours inside the range are the proof: 202 already encodes as 220, and 399 as 72,
    // not the 73 of the upper clamp.
    const std::pair<uint16_t, uint8_t> cases[] = {{0, 219},  {199, 219}, {200, 219}, {202, 220},
                                                  {399, 72}, {400, 73},  {401, 73},  {65535, 73}};
    for (const auto &[target, code] : cases) {
        EXPECT_EQ(calc_heater_res(target, &dev), code) << target;
    }
}

TEST(HeaterDuration, CodesAtTheirBoundaries) {
    // The low six bits hold a count and the top two the factor 1, 4, 16 or 64. 150 ms exceeds 63,
    // so it becomes 150 / 4 = 37 with factor 4: 0x40 + 0x25 = 0x65. From 63 * 64 = 4032 ms on the
    // code stays at 0xFF.
    const std::pair<uint16_t, uint8_t> cases[] = {{0, 0x00},    {1, 0x01},    {63, 0x3F},   {64, 0x50},   {100, 0x59},
                                                  {150, 0x65},  {252, 0x7F},  {256, 0x90},  {1000, 0xBE}, {1024, 0xD0},
                                                  {4031, 0xFE}, {4032, 0xFF}, {65535, 0xFF}};
    for (const auto &[ms, code] : cases) {
        EXPECT_EQ(calc_heater_dur(ms), code) << ms;
    }
}

TEST(HeaterDuration, DecodingNeverExceedsTheEncodedDuration) {
    // Covers each whole millisecond up to the longest duration a code can hold. 150 encodes to
    // 0x65, decodes to 148 and encodes to 0x65 again.
    for (uint32_t ms = 0; ms <= 4032; ++ms) {
        const uint16_t decoded = internal::heater_dur_from_code(calc_heater_dur(static_cast<uint16_t>(ms)));
        ASSERT_LE(decoded, ms);
        ASSERT_EQ(calc_heater_dur(decoded), calc_heater_dur(static_cast<uint16_t>(ms))) << ms;
    }
}

// The settings of 320 degrees and 150 ms encode to 0xB3 (179) and 0x65, the bytes expected in the
// tests below.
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
    // One burst of alternating values and addresses: 0xB3 for the first register, then the address
    // 0x64 and its value 0x65.
    expect_traffic(log(), {write(reg::kResHeat0, {0xB3, 0x64, 0x65})});
    EXPECT_EQ(dev.heater.profile, 0);
    EXPECT_EQ(sensor.reg(reg::kResHeat0), 0xB3);
    EXPECT_EQ(sensor.reg(reg::kGasWait0), 0x65);
}

// The bus is not started here, so the record does not know the sensor's page: the driver reads the
// page register, writes 0x10 to it for the lower registers, then sends the profile.
TEST(HeaterProfileSpi, SwitchesPageThenWrites) {
    SimBus bus(BUS_SPI);
    bus.dev.mode = MODE_FORCED;
    bus.dev.heater.heater_temp = 320;
    bus.dev.heater.heater_ms = 150;
    bus.dev.calib.gas_c1 = -30;
    bus.dev.calib.gas_c2 = -21618;
    bus.dev.calib.gas_c3 = 18;
    EXPECT_EQ(internal::set_gas_config(&bus.dev), RESULT_OK);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), write(reg::kStatus, {0x10}),
                               write(reg::kResHeat0, {0xB3, 0x64, 0x65})});

    // The page is on record by now, so reading back takes no further page traffic.
    bus.sensor.clear_log();
    EXPECT_EQ(internal::get_gas_config(&bus.dev), RESULT_OK);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kResHeat0), 10), read(reg::spi_read(reg::kGasWait0), 10)});
}

TEST_F(HeaterProfile, OnlyInForcedMode) {
    // Forced mode is 1; the other three two-bit values are refused before the bus is touched, and
    // the record keeps its profile.
    for (const uint8_t mode : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
        dev.mode = mode;
        EXPECT_EQ(internal::set_gas_config(&dev), WARNING_MODE_NOT_FORCED);
        EXPECT_EQ(dev.heater.profile, 7);
    }
    EXPECT_TRUE(log().empty());
}

// The record names profile 0 even when the bus refused the write, so it is no proof that the
// registers hold the new codes.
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
    expect_traffic(log(), {read(reg::kResHeat0, 10), read(reg::kGasWait0, 10)});
    // Several degrees share a code, so the decoded temperature need not be 320: it must encode to
    // the same code and not lie above the target.
    EXPECT_EQ(calc_heater_res(dev.heater.heater_temp, &dev), 0xB3);
    EXPECT_LE(dev.heater.heater_temp, 320);
    EXPECT_EQ(dev.heater.heater_ms, 148);  // 37 * 4: the code keeps no remainder
}

TEST_F(HeaterProfile, EitherFailedReadIsReported) {
    sensor.set_reg(reg::kResHeat0, 0xB3);
    sensor.set_reg(reg::kGasWait0, 0x65);
    // Garbage delivery shows that a failed read is dropped, not decoded. The second read still
    // takes place and its 148 is kept.
    sensor.fail_call(0, Fault{-3, Fault::Delivery::Garbage});
    EXPECT_EQ(internal::get_gas_config(&dev), ERROR_BUS);
    EXPECT_EQ(dev.heater.heater_temp, 320);  // unchanged
    EXPECT_EQ(dev.heater.heater_ms, 148);    // the second read succeeded
    EXPECT_EQ(log().size(), 2u);

    sensor.clear_log();
    sensor.clear_faults();
    sensor.fail_call(1, Fault{-3, Fault::Delivery::Garbage});
    // The successful read above left 148; going back to 150 makes an unwanted update visible.
    dev.heater.heater_ms = 150;
    EXPECT_EQ(internal::get_gas_config(&dev), ERROR_BUS);
    EXPECT_EQ(dev.heater.heater_ms, 150);
}

TEST(HeaterProfileSpi, FailedPageSelectionReadsNoBlock) {
    SimBus bus(BUS_SPI);
    bus.dev.heater.heater_temp = 320;
    bus.dev.heater.heater_ms = 150;
    // Call 0 is the read of the page register, so neither ten-byte block may be read from a page
    // that is not known.
    bus.sensor.fail_call(0);
    EXPECT_EQ(internal::get_gas_config(&bus.dev), ERROR_BUS);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1)});
    EXPECT_EQ(bus.dev.heater.heater_temp, 320);
    EXPECT_EQ(bus.dev.heater.heater_ms, 150);
}

}  // namespace
}  // namespace bme680::test
