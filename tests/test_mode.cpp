// Power mode transitions and measurement durations.
#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::read;
using sim::wait;
using sim::write;

// The log entry expected wherever the driver looks at the current mode: a read of one byte.
Call r74() {
    return read(reg::kCtrlMeas, 1);
}
// v is the whole register, so a case also pins down the bits above the mode.
Call w74(uint8_t v) {
    return write(reg::kCtrlMeas, {v});
}

// One run of bme680_set_sensor_mode: the register and the wanted mode before it, the disturbances
// during it, then the expected bus traffic, the result and the register left behind.
struct ModeCase {
    const char *name;
    uint8_t reg;
    uint8_t mode;
    // How many sleep requests the simulated sensor drops before it obeys one.
    unsigned ignored_sleep_writes;
    // Counts reads and writes from 0 and leaves out waits. In final_write_fails the calls are read
    // 0, write 1, a wait, read 2 and write 3, so index 3 hits the mode write.
    int failing_call;  // bus call index, -1 for none
    std::vector<Call> traffic;
    int8_t result;
    uint8_t reg_after;
};

class SetSensorMode : public ::testing::TestWithParam<ModeCase> {};

// The driver reads the register and, while its low two bits are not 0, writes them as 0, waits 10
// ms and reads again. Once the sensor sleeps it writes the wanted mode into those bits, or nothing
// if the mode is 0. From 0x55 to mode 1 that is 0x54, a wait, a read, then 0x55; from 0x00 it is
// 0x01 at once.
TEST_P(SetSensorMode, Traffic) {
    const ModeCase &c = GetParam();
    SimBus bus;
    bus.sensor.set_reg(reg::kCtrlMeas, c.reg);
    bus.sensor.ignore_sleep_writes(c.ignored_sleep_writes);
    // Keeps the -1 of a case without a failure from becoming a huge index in the cast.
    if (c.failing_call >= 0) {
        bus.sensor.fail_call(static_cast<std::size_t>(c.failing_call));
    }
    bus.dev.mode = c.mode;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), c.result);
    expect_traffic(bus.log(), c.traffic);
    EXPECT_EQ(bus.sensor.reg(reg::kCtrlMeas), c.reg_after);
    EXPECT_EQ(bus.dev.mode, c.mode);  // the wanted mode is read, never written
}

// The upper six bits survive: 0xAB goes to sleep as 0xA8. Mode 4 is not 0, so a write follows, yet
// 4 & 3 is 0 and 0x24 goes back unchanged. Two ignored requests cost two more rounds of write,
// wait and read. A failed sleep request is no error in itself: the next read shows the sensor
// awake and the loop asks again. A failed first read or mode write gives ERROR_BUS, and after the
// latter the sensor is left asleep at 0x54.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetSensorMode,
    ::testing::Values(ModeCase{.name = "awake_to_forced",
                               .reg = 0x55,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0x54), wait(10), r74(), w74(0x55)},
                               .result = RESULT_OK,
                               .reg_after = 0x55},
                      ModeCase{.name = "asleep_to_forced",
                               .reg = 0x00,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0x01)},
                               .result = RESULT_OK,
                               .reg_after = 0x01},
                      ModeCase{.name = "asleep_to_sleep",
                               .reg = 0x00,
                               .mode = 0,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74()},
                               .result = RESULT_OK,
                               .reg_after = 0x00},
                      ModeCase{.name = "awake_to_sleep",
                               .reg = 0xAB,
                               .mode = 0,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0xA8), wait(10), r74()},
                               .result = RESULT_OK,
                               .reg_after = 0xA8},
                      ModeCase{.name = "mode3_to_forced",
                               .reg = 0xFF,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0xFC), wait(10), r74(), w74(0xFD)},
                               .result = RESULT_OK,
                               .reg_after = 0xFD},
                      ModeCase{.name = "to_mode2",
                               .reg = 0x01,
                               .mode = 2,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0x00), wait(10), r74(), w74(0x02)},
                               .result = RESULT_OK,
                               .reg_after = 0x02},
                      ModeCase{.name = "mode4_writes_mode_bits_0",
                               .reg = 0x24,
                               .mode = 4,
                               .ignored_sleep_writes = 0,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0x24)},
                               .result = RESULT_OK,
                               .reg_after = 0x24},
                      ModeCase{.name = "slow_to_sleep",
                               .reg = 0x55,
                               .mode = 1,
                               .ignored_sleep_writes = 2,
                               .failing_call = -1,
                               .traffic = {r74(), w74(0x54), wait(10), r74(), w74(0x54), wait(10), r74(), w74(0x54),
                                           wait(10), r74(), w74(0x55)},
                               .result = RESULT_OK,
                               .reg_after = 0x55},
                      ModeCase{.name = "first_read_fails",
                               .reg = 0x55,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = 0,
                               .traffic = {r74()},
                               .result = ERROR_BUS,
                               .reg_after = 0x55},
                      ModeCase{.name = "sleep_write_fails",
                               .reg = 0x55,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = 1,
                               .traffic = {r74(), w74(0x54), wait(10), r74(), w74(0x54), wait(10), r74(), w74(0x55)},
                               .result = RESULT_OK,
                               .reg_after = 0x55},
                      ModeCase{.name = "final_write_fails",
                               .reg = 0x55,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = 3,
                               .traffic = {r74(), w74(0x54), wait(10), r74(), w74(0x55)},
                               .result = ERROR_BUS,
                               .reg_after = 0x54},
                      ModeCase{.name = "only_write_fails",
                               .reg = 0x54,
                               .mode = 1,
                               .ignored_sleep_writes = 0,
                               .failing_call = 1,
                               .traffic = {r74(), w74(0x55)},
                               .result = ERROR_BUS,
                               .reg_after = 0x54}),
    [](const ::testing::TestParamInfo<ModeCase> &param_info) { return std::string(param_info.param.name); });

TEST(SetSensorModeBounds, ASensorThatNeverSleepsTimesOutWithoutWritingAMode) {
    SimBus bus;
    bus.sensor.set_reg(reg::kCtrlMeas, 0x55);
    // Far beyond the driver's limit, so no sleep request takes effect in this test.
    bus.sensor.ignore_sleep_writes(100000);
    bus.dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), ERROR_TIMEOUT);
    std::size_t writes = 0;
    std::size_t waits = 0;
    for (const Call &c : bus.log()) {
        writes += c.kind == Call::Kind::Write ? 1 : 0;
        waits += c.kind == Call::Kind::Delay ? 1 : 0;
        // 0x54 is 0x55 with the mode bits cleared. A 0x55 in the log would mean that the driver
        // set a mode on a sensor that was still awake.
        if (c.kind == Call::Kind::Write) {
            EXPECT_EQ(c.data, std::vector<uint8_t>{0x54});  // sleep requests only
        }
    }
    EXPECT_EQ(writes, internal::kMaxSleepRequests);
    EXPECT_EQ(waits, internal::kMaxSleepRequests);
    // The last request still gets its wait and a read, so a sensor that obeys it late is noticed
    // before the timeout is reported.
    EXPECT_EQ(bus.log().back(), r74());
    // What a caller waits before the error: five seconds of sleep requests,
    // far beyond the longest forced measurement.
    EXPECT_EQ(bus.sensor.now_ms(), 5000u);
}

TEST(SetSensorModeBounds, ReadsThatKeepFailingEndTheLoop) {
    SimBus bus;
    bus.sensor.set_reg(reg::kCtrlMeas, 0x55);
    // Calls 0 and 1, the first read and the sleep request, still succeed; from call 2 on each one
    // fails with -4.
    bus.sensor.fail_from(2, Fault{-4, Fault::Delivery::Garbage});
    bus.dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), ERROR_BUS);
    // The bus's own code is kept in the device, next to the general ERROR_BUS that the function
    // returns.
    EXPECT_EQ(bus.dev.bus_result, -4);
    // One normal round comes first. Failed reads then have a limit of their own, so a dead bus is
    // given up after a single 10 ms wait and not after the full run of sleep requests.
    std::vector<Call> expected{r74(), w74(0x54), wait(10)};
    for (unsigned i = 0; i < internal::kMaxFailedModeReads; ++i) {
        expected.push_back(r74());  // retried at once, no wait, never a mode write
    }
    expect_traffic(bus.log(), expected);
}

TEST(GetSensorMode, ReadsTheModeBits) {
    // The low two bits are the mode, whatever stands above them: 0x55 gives 1 and 0xFE gives 2.
    // The first pair spells out its type because the bare braces after it cannot supply one.
    for (const auto &[reg, mode] : {std::pair<uint8_t, uint8_t>{0x55, 1}, {0xFE, 2}, {0x03, 3}, {0x00, 0}}) {
        SimBus bus;
        bus.sensor.set_reg(reg::kCtrlMeas, reg);
        // Two bits cannot hold 9, so a match below proves that the driver stored what it read.
        bus.dev.mode = 9;
        EXPECT_EQ(bme680_get_sensor_mode(&bus.dev), RESULT_OK);
        EXPECT_EQ(bus.dev.mode, mode);
        expect_traffic(bus.log(), {r74()});
    }
    SimBus bus;
    // A failed read must not store anything: mode keeps its 9, and the caller has to go by the
    // result.
    bus.sensor.fail_call(0, Fault{-2, Fault::Delivery::Garbage});
    bus.dev.mode = 9;
    EXPECT_EQ(bme680_get_sensor_mode(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.mode, 9);
}

// Braces fill the members in this order, so {1, 2, 5} sets hum to 1, temp to 2 and pres to 5.
struct Codes {
    uint8_t hum, temp, pres;
};

// The rest of the device stays zero, with no bus attached, which is enough for the duration
// functions tested below.
bme680_device with_codes(Codes c) {
    bme680_device dev{};
    dev.meas.hum_os = c.hum;
    dev.meas.temp_os = c.temp;
    dev.meas.pres_os = c.pres;
    return dev;
}

// Up to a sum of 21 the rows follow 5 + 2 * sum: {1, 2, 5} sums to 8 and gives 21, {5, 5, 11}
// gives 47. Beyond that the time falls behind the formula: a sum of 22 gives 48, not 49, and 765
// gives 1507, not 1535. The codes count as plain numbers without a cap, even 255.
TEST(ConversionTime, FiveplusTwicheTheCodeSumUpToTwentyOne) {
    const std::pair<Codes, uint16_t> cases[] = {{{0, 0, 0}, 5},         {{1, 1, 1}, 11},  {{1, 2, 5}, 21},
                                                {{5, 5, 5}, 35},        {{5, 5, 11}, 47}, {{5, 5, 12}, 48},
                                                {{255, 255, 255}, 1507}};
    for (const auto &[codes, ms] : cases) {
        const bme680_device dev = with_codes(codes);
        // The unary plus makes the stream print each uint8_t as a number and not as a character.
        EXPECT_EQ(internal::conversion_time_ms(&dev), ms) << +codes.hum << " " << +codes.temp << " " << +codes.pres;
    }
}

// total is the whole profile in ms, conversion included; heater_ms is the share expected to be
// left for the heater.
struct DurCase {
    Codes codes;
    uint16_t total;
    uint16_t heater_ms;
};

class ProfileDuration : public ::testing::TestWithParam<DurCase> {};

// Setting takes the conversion time off the total and getting adds it back, both modulo 65536. A
// total shorter than the conversion wraps: 10 - 35 = -25 is stored as 65511, and 65511 + 35 =
// 65546 comes back as 10. The round trip therefore holds even where the stored heater time is no
// usable duration.
TEST_P(ProfileDuration, SetThenGetRoundTripsWithTheWrap) {
    const DurCase c = GetParam();
    bme680_device dev = with_codes(c.codes);
    bme680_set_profile_dur(c.total, &dev);
    EXPECT_EQ(dev.heater.heater_ms, c.heater_ms);
    uint16_t total = 0;
    bme680_get_profile_dur(&total, &dev);
    EXPECT_EQ(total, c.total);
}

// The conversion times come from the test above: 150 - 11 = 139 and 200 - 21 = 179. A total equal
// to the conversion time leaves 0 and one ms less gives 65535, the two sides of the wrap. The last
// row takes the largest codes: 2000 - 1507 = 493.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileDuration,
                         ::testing::Values(DurCase{.codes = {1, 1, 1}, .total = 150, .heater_ms = 139},
                                           DurCase{.codes = {1, 2, 5}, .total = 200, .heater_ms = 179},
                                           DurCase{.codes = {5, 5, 5}, .total = 35, .heater_ms = 0},
                                           DurCase{.codes = {5, 5, 5}, .total = 34, .heater_ms = 65535},
                                           DurCase{.codes = {5, 5, 5}, .total = 10, .heater_ms = 65511},
                                           DurCase{.codes = {0, 0, 0}, .total = 4, .heater_ms = 65535},
                                           DurCase{.codes = {0, 0, 0}, .total = 5, .heater_ms = 0},
                                           DurCase{.codes = {255, 255, 255}, .total = 2000, .heater_ms = 493}));

}  // namespace
}  // namespace bme680::test
