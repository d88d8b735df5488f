// Temperature, pressure, humidity and gas resistance figures.
#include "driver/internal.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

// A record holding the calibration that start-up reads from the harness's
// simulated sensor.
bme680_device harness_record() {
    // The record is returned by value because the bus is destroyed on return. Its callbacks are
    // cleared below so that the copy holds no way back to a dead object.
    SimBus bus;
    // EXPECT rather than ASSERT: a fatal assertion needs a void function, and this one returns the
    // record.
    EXPECT_EQ(bme680_init(&bus.dev), RESULT_OK);
    bme680_device dev = bus.dev;
    dev.bus_read = nullptr;  // the compensations never touch the bus
    dev.bus_write = nullptr;
    dev.delay_ms = nullptr;
    return dev;
}

// Temperatures are in hundredths of a degree Celsius, so 2667 is 26.67. fine_temp is the finer
// intermediate that calc_temperature leaves in the calibration for the pressure and humidity
// figures.
struct TempCase {
    int32_t raw;
    int16_t expected;
    int32_t fine_temp;
};

// The plain TESTs below share this name without using the fixture. GoogleTest registers the
// parameterised cases under HarnessCalibration/Temperature, so the two groups do not clash.
class Temperature : public ::testing::TestWithParam<TempCase> {};

TEST_P(Temperature, Figures) {
    bme680_device dev = harness_record();
    const TempCase c = GetParam();
    EXPECT_EQ(calc_temperature(c.raw, &dev), c.expected);
    EXPECT_EQ(dev.calib.fine_temp, c.fine_temp);
}

// In each row the two results are tied by (fine_temp * 5 + 128) / 256, truncated: 136561 gives
// 682933 / 256 = 2667, and -29371 gives -146727 / 256 = -573. Change one column and the other has
// to follow.
INSTANTIATE_TEST_SUITE_P(HarnessCalibration, Temperature,
                         ::testing::Values(TempCase{.raw = 502676, .expected = 2667, .fine_temp = 136561},
                                           // truncating divisions: shifts would give -29372 and -574
                                           TempCase{.raw = 400000, .expected = -573, .fine_temp = -29371},
                                           TempCase{.raw = 418176, .expected = 0, .fine_temp = 0},
                                           TempCase{.raw = 0, .expected = -13188, .fine_temp = -675270},
                                           TempCase{.raw = -1, .expected = -13188, .fine_temp = -675270},
                                           TempCase{.raw = 1048575, .expected = 19918, .fine_temp = 1019802}));

TEST(Temperature, RawDivisionTruncatesTowardZero) {
    bme680_device dev = harness_record();
    // Compares fine_temp and not the returned figure, which is too coarse here: a hundredth of a
    // degree spans 256 / 5 = 51.2 units of fine_temp, while eight raw counts move it by about 13.
    const auto fine = [&dev](int32_t raw) {
        calc_temperature(raw, &dev);
        return dev.calib.fine_temp;
    };
    EXPECT_EQ(fine(-7), fine(0));  // a shift would make -7 / 8 equal -1
    // Truncated, -9 / 8 and -8 / 8 are both -1; a shift would make the first -2.
    EXPECT_EQ(fine(-9), fine(-8));
    // Guards the two equalities above: they would also hold if fine_temp did not react to such
    // small steps at all.
    EXPECT_NE(fine(-8), fine(0));
}

TEST(Temperature, BeyondTheSixteenBitRangeSaturates) {
    bme680_device dev{};
    dev.calib.temp_c2 = 32767;
    dev.calib.temp_c3 = 127;
    EXPECT_EQ(calc_temperature(1048575, &dev), INT16_MAX);  // 43498 unclamped
    // temp_c2 keeps its 32767 from above; these two changes turn the same steep calibration
    // towards the cold end.
    dev.calib.temp_c1 = 65535;
    dev.calib.temp_c3 = -128;
    EXPECT_EQ(calc_temperature(0, &dev), INT16_MIN);
    EXPECT_EQ(calc_temperature(INT32_MIN, &dev), INT16_MIN);
}

// No reading has more than 20 bits; beyond +-2^21 a raw value is taken at
// that bound, so fine_temp stays a number the other compensations can use.
TEST(Temperature, RawBeyondTwentyOneBitsIsTakenAtTheBound) {
    bme680_device dev = harness_record();
    // The excess is 8 because the raw value is divided by 8 first: 2097160 / 8 is 262145 against
    // 262144 at the bound, whereas an excess of 1 to 7 would vanish in the division and hide a
    // missing limit.
    for (const auto &[beyond, bound] : {std::pair{INT32_MAX, 1 << 21}, std::pair{(1 << 21) + 8, 1 << 21},
                                        std::pair{INT32_MIN, -(1 << 21)}, std::pair{-(1 << 21) - 8, -(1 << 21)}}) {
        const int16_t t = calc_temperature(bound, &dev);
        // Has to be saved before the next call, which overwrites it. It is also the stronger
        // check: at both bounds the returned temperature is already saturated to 16 bits, so it
        // would match even without a limit on the raw value.
        const int32_t fine = dev.calib.fine_temp;
        EXPECT_EQ(calc_temperature(beyond, &dev), t) << beyond;
        EXPECT_EQ(dev.calib.fine_temp, fine) << beyond;
    }
}

// Pressures are in pascals, so 101179 is 1011.79 hPa. The raw value runs the other way: a lower
// reading means a higher pressure.
struct PresCase {
    int32_t fine_temp;
    uint32_t raw;
    int32_t expected;
};

class Pressure : public ::testing::TestWithParam<PresCase> {};

TEST_P(Pressure, Figures) {
    bme680_device dev = harness_record();
    const PresCase c = GetParam();
    // Stands in for the calc_temperature call that normally has to come first, so a fault in the
    // temperature code cannot shift these figures.
    dev.calib.fine_temp = c.fine_temp;
    EXPECT_EQ(calc_pressure(c.raw, &dev), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HarnessCalibration, Pressure,
    ::testing::Values(
        PresCase{.fine_temp = 136561, .raw = 326569, .expected = 101179},    // shifts would give 101182
        PresCase{.fine_temp = -29371, .raw = 326569, .expected = 103826},    // shifts would give 103831
        PresCase{.fine_temp = 0, .raw = 326569, .expected = 102890},         // fine_temp never written
        PresCase{.fine_temp = 136561, .raw = 1048575, .expected = -20330},   // no clamp
        PresCase{.fine_temp = 136561, .raw = 295620, .expected = 106452}));  // the last raw inside the 32-bit domain

TEST(Pressure, OutsideTheThirtyTwoBitDomainKeepsRisingInsteadOfWrapping) {
    bme680_device dev = harness_record();
    dev.calib.fine_temp = 136561;
    // Below raw 295620 the cubic term, and below 237876 the scaled reading,
    // no longer fit 32 bits; the pressure keeps rising as the raw value falls
    // instead of jumping around.
    int32_t previous = calc_pressure(295620, &dev);
    // The test precedes the decrement, so the body sees 295619 down to 0 and never the wrapped
    // value of the unsigned counter.
    for (uint32_t raw = 295620; raw-- > 0;) {
        const int32_t p = calc_pressure(raw, &dev);
        // Equality is allowed because one raw count is worth only about 0.17 Pa near this range,
        // so neighbours often share a figure. ASSERT stops at the first drop instead of reporting
        // up to 295620 of them.
        ASSERT_GE(p, previous) << "raw " << raw;
        previous = p;
    }
}

// A calibration from which no pressure follows gives 0: a zero scale term,
// or one so small that the quotient leaves every physical range (with
// pres_c1 2 the harness's sensitivity makes the scale term 1).
TEST(Pressure, NoPressureFromADegenerateScaleTermGivesZero) {
    for (const int pres_c1 : {0, 1, 2}) {
        bme680_device dev = harness_record();
        dev.calib.fine_temp = 136561;
        dev.calib.pres_c1 = static_cast<uint16_t>(pres_c1);
        // The last two values lie far beyond a 20-bit reading, up to the limit of the argument's
        // type: the zero must not depend on the raw value being plausible.
        for (const uint32_t raw : {0u, 326569u, 1048575u, 1048576u + 0x7FFFFFFFu, UINT32_MAX}) {
            EXPECT_EQ(calc_pressure(raw, &dev), 0) << "pres_c1 " << pres_c1 << " raw " << raw;
        }
    }
}

// Humidity is in thousandths of a percent, so 49637 is 49.637 % and 100000 is the upper clamp.
// hum_c3 is part of the row so that its effect shows: 5 instead of 0 lifts 46189 to 46273.
struct HumCase {
    int32_t fine_temp;
    uint16_t raw;
    int8_t hum_c3;
    uint32_t expected;
};

class Humidity : public ::testing::TestWithParam<HumCase> {};

TEST_P(Humidity, Figures) {
    bme680_device dev = harness_record();
    const HumCase c = GetParam();
    dev.calib.fine_temp = c.fine_temp;
    dev.calib.hum_c3 = c.hum_c3;
    EXPECT_EQ(internal::calc_humidity(c.raw, &dev), c.expected);
}

// Both clamps are pinned from either side at fine_temp 136561: raw 10208 gives 0 and 10209 gives
// 4, raw 26551 gives 99995 and 26552 gives 100000.
INSTANTIATE_TEST_SUITE_P(
    HarnessCalibration, Humidity,
    ::testing::Values(
        HumCase{.fine_temp = 136561, .raw = 19515, .hum_c3 = 0, .expected = 49637},
        HumCase{.fine_temp = -29371, .raw = 19515, .hum_c3 = 0, .expected = 46189},  // shifts would give 46180
        HumCase{.fine_temp = -29371, .raw = 19515, .hum_c3 = 5, .expected = 46273},
        HumCase{.fine_temp = 0, .raw = 19515, .hum_c3 = 0, .expected = 46689},
        HumCase{.fine_temp = 136561, .raw = 10208, .hum_c3 = 0, .expected = 0},
        HumCase{.fine_temp = -29371, .raw = 10208, .hum_c3 = 0, .expected = 0},
        HumCase{.fine_temp = 136561, .raw = 10209, .hum_c3 = 0, .expected = 4},
        HumCase{.fine_temp = 136561, .raw = 0, .hum_c3 = 0, .expected = 0},
        HumCase{.fine_temp = 136561, .raw = 26551, .hum_c3 = 0, .expected = 99995},
        HumCase{.fine_temp = 136561, .raw = 26552, .hum_c3 = 0, .expected = 100000}));

TEST(Humidity, AboveTheThirtyTwoBitDomainStaysAtTheUpperClamp) {
    bme680_device dev = harness_record();
    dev.calib.fine_temp = 136561;
    // From raw 52356 on, a 32-bit square would wrap (to 0 at 52356).
    for (uint32_t raw = 26552; raw <= 65535; ++raw) {
        ASSERT_EQ(internal::calc_humidity(static_cast<uint16_t>(raw), &dev), 100000u) << "raw " << raw;
    }
}

TEST(Humidity, ExtremeCalibrationStaysInRange) {
    bme680_device dev{};
    for (const int32_t fine : {INT32_MIN, -2228206, 0, 2228206, INT32_MAX}) {
        // Picks one of two opposite sets of limits for hum_c1, hum_c3, hum_c4 and hum_c7; hum_c2,
        // hum_c5 and hum_c6 stay at their upper limits in both.
        for (const int extreme : {0, 1}) {
            dev.calib = bme680_calibration{};
            dev.calib.fine_temp = fine;
            dev.calib.hum_c1 = extreme != 0 ? 0 : 65535;
            dev.calib.hum_c2 = 65535;
            dev.calib.hum_c3 = extreme != 0 ? -128 : 127;
            dev.calib.hum_c4 = extreme != 0 ? 127 : -128;
            dev.calib.hum_c5 = 127;
            dev.calib.hum_c6 = 255;
            dev.calib.hum_c7 = extreme != 0 ? 127 : -128;
            for (const uint16_t raw : {uint16_t{0}, uint16_t{32768}, uint16_t{65535}}) {
                EXPECT_LE(internal::calc_humidity(raw, &dev), 100000u);
            }
        }
    }
}

// range selects the entry in both lookup tables, and range_error is the signed correction taken
// from the calibration. A higher raw value means a lower resistance.
struct GasCase {
    uint16_t raw;
    uint8_t range;
    int8_t range_error;
    uint32_t expected;
};

class GasResistance : public ::testing::TestWithParam<GasCase> {};

TEST_P(GasResistance, Figures) {
    // A zeroed record will do: raw 881 in range 8 gives 24527 here and also with the harness's
    // calibration in EveryRangeFigure.
    bme680_device dev{};
    const GasCase c = GetParam();
    dev.calib.range_error = c.range_error;
    EXPECT_EQ(internal::calc_gas_resistance(c.raw, c.range, &dev), c.expected);
}

// The row at raw 512 can be checked by hand: it is the range's second factor over 512, 16016016 /
// 512 = 31281.
INSTANTIATE_TEST_SUITE_P(RangeTable, GasResistance,
                         ::testing::Values(GasCase{.raw = 881, .range = 8, .range_error = 0, .expected = 24527},
                                           GasCase{.raw = 512, .range = 8, .range_error = 0, .expected = 31281},
                                           GasCase{.raw = 100, .range = 4, .range_error = -3, .expected = 724905},
                                           GasCase{.raw = 881, .range = 8, .range_error = -8, .expected = 24365},
                                           GasCase{.raw = 881, .range = 8, .range_error = 7, .expected = 24663},
                                           GasCase{.raw = 881, .range = 5, .range_error = 0, .expected = 194235},
                                           GasCase{.raw = 0, .range = 0, .range_error = 0, .expected = 12946860},
                                           GasCase{.raw = 1023, .range = 15, .range_error = 0, .expected = 177},
                                           GasCase{.raw = 1021, .range = 15, .range_error = -8, .expected = 175},
                                           GasCase{.raw = 0, .range = 0, .range_error = -8, .expected = 13197970},
                                           GasCase{.raw = 0, .range = 5, .range_error = -8, .expected = 412275},
                                           // a range beyond the 4-bit field wraps to its low bits
                                           GasCase{.raw = 881, .range = 24, .range_error = 0, .expected = 24527}));

TEST(GasResistance, RangeBeyondFifteenNeverIndexesPastTheTables) {
    bme680_device dev{};
    for (unsigned range = 16; range < 256; ++range) {
        // Tells wrapping from clamping: range 24 must act as 8 and give 24527, where a clamp to 15
        // would give 191.
        EXPECT_EQ(internal::calc_gas_resistance(881, static_cast<uint8_t>(range), &dev),
                  internal::calc_gas_resistance(881, static_cast<uint8_t>(range & 0x0F), &dev));
    }
}

// Both tables entry by entry, as the driver exports them.
TEST(GasResistance, TablesHoldTheDefinedFactors) {
    // 2147483647 is the full factor, and the lower entries sit up to one percent beneath it:
    // 2126008810 is 99 % of it.
    constexpr uint32_t kTable1[16] = {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u, 2126008810u,
                                      2147483647u, 2130303777u, 2147483647u, 2147483647u, 2143188679u, 2136746228u,
                                      2147483647u, 2126008810u, 2147483647u, 2147483647u};
    constexpr uint32_t kTable2[16] = {4096000000u, 2048000000u, 1024000000u, 512000000u, 255744255u, 127110228u,
                                      64000000u,   32258064u,   16016016u,   8000000u,   4000000u,   2000000u,
                                      1000000u,    500000u,     250000u,     125000u};
    for (unsigned range = 0; range < 16; ++range) {
        EXPECT_EQ(lookupTable1[range], kTable1[range]) << "range " << range;
        EXPECT_EQ(lookupTable2[range], kTable2[range]) << "range " << range;
    }
}

// The resistance of every gas range at two readings, worked out apart from
// the driver: a wrong entry in either table moves its range's figure.
TEST(GasResistance, EveryRangeFigure) {
    bme680_device dev = harness_record();
    constexpr uint32_t kAt881[16] = {6272674, 3136337, 1568169, 784084, 391650, 194235, 98011, 49315,
                                     24527,   12251,   6123,    3060,   1531,   764,    383,   191};
    // The 5 in the name stands for a range_error of -5, as set in the loop.
    constexpr uint32_t kAt300Error5[16] = {9537625, 4768812, 2384406, 1192203, 595506, 296555, 149025, 75230,
                                           37294,   18628,   9318,    4662,    2329,   1167,   582,    291};
    for (unsigned range = 0; range < 16; ++range) {
        // Set anew on each pass, since the second half of the previous one left -5 behind.
        dev.calib.range_error = 0;
        EXPECT_EQ(internal::calc_gas_resistance(881, static_cast<uint8_t>(range), &dev), kAt881[range])
            << "range " << range;
        dev.calib.range_error = -5;
        EXPECT_EQ(internal::calc_gas_resistance(300, static_cast<uint8_t>(range), &dev), kAt300Error5[range])
            << "range " << range;
    }
}

TEST(GasResistance, TablesMatchTheirPattern) {
    for (unsigned range = 0; range < 16; ++range) {
        // Unsigned arithmetic matters at range 0: 125000 << 15 is 4096000000, which fits 32 bits
        // only without a sign.
        const uint32_t pattern = 125000u << (15 - range);
        const bool off_pattern = range == 4 || range == 5 || range == 7 || range == 8;
        // Checks both directions: the four listed ranges must also differ from the pattern, as
        // range 4 does with 255744255 against 256000000. Rounding them to the neat value fails
        // here.
        EXPECT_EQ(lookupTable2[range] == pattern, !off_pattern) << "range " << range;
        EXPECT_LE(lookupTable1[range], 2147483647u);
        EXPECT_GE(lookupTable1[range], 2126008810u);
    }
}

}  // namespace
}  // namespace bme680::test
