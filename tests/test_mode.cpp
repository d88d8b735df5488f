// Power mode transitions and measurement durations.
#include "driver/internal.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::read;
using sim::wait;
using sim::write;

Call r74() {
    return read(0x74, 1);
}
Call w74(uint8_t v) {
    return write(0x74, {v});
}

struct ModeCase {
    const char *name;
    uint8_t reg;
    uint8_t mode;
    unsigned ignored_sleep_writes;
    int failing_call;  // bus call index, -1 for none
    std::vector<Call> traffic;
    int8_t result;
    uint8_t reg_after;
};

class SetSensorMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SetSensorMode, Traffic) {
    const ModeCase &c = GetParam();
    SimBus bus;
    bus.sensor.set_reg(0x74, c.reg);
    bus.sensor.ignore_sleep_writes(c.ignored_sleep_writes);
    if (c.failing_call >= 0) {
        bus.sensor.fail_call(static_cast<std::size_t>(c.failing_call));
    }
    bus.dev.mode = c.mode;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), c.result);
    expect_traffic(bus.log(), c.traffic);
    EXPECT_EQ(bus.sensor.reg(0x74), c.reg_after);
    EXPECT_EQ(bus.dev.mode, c.mode);  // the wanted mode is read, never written
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetSensorMode,
    ::testing::Values(
        ModeCase{"awake_to_forced", 0x55, 1, 0, -1, {r74(), w74(0x54), wait(10), r74(), w74(0x55)}, RESULT_OK, 0x55},
        ModeCase{"asleep_to_forced", 0x00, 1, 0, -1, {r74(), w74(0x01)}, RESULT_OK, 0x01},
        ModeCase{"asleep_to_sleep", 0x00, 0, 0, -1, {r74()}, RESULT_OK, 0x00},
        ModeCase{"awake_to_sleep", 0xAB, 0, 0, -1, {r74(), w74(0xA8), wait(10), r74()}, RESULT_OK, 0xA8},
        ModeCase{"mode3_to_forced", 0xFF, 1, 0, -1, {r74(), w74(0xFC), wait(10), r74(), w74(0xFD)}, RESULT_OK, 0xFD},
        ModeCase{"to_mode2", 0x01, 2, 0, -1, {r74(), w74(0x00), wait(10), r74(), w74(0x02)}, RESULT_OK, 0x02},
        ModeCase{"mode4_writes_mode_bits_0", 0x24, 4, 0, -1, {r74(), w74(0x24)}, RESULT_OK, 0x24},
        ModeCase{"slow_to_sleep",
                 0x55,
                 1,
                 2,
                 -1,
                 {r74(), w74(0x54), wait(10), r74(), w74(0x54), wait(10), r74(), w74(0x54), wait(10), r74(), w74(0x55)},
                 RESULT_OK,
                 0x55},
        ModeCase{"first_read_fails", 0x55, 1, 0, 0, {r74()}, ERROR_BUS, 0x55},
        ModeCase{"sleep_write_fails",
                 0x55,
                 1,
                 0,
                 1,
                 {r74(), w74(0x54), wait(10), r74(), w74(0x54), wait(10), r74(), w74(0x55)},
                 RESULT_OK,
                 0x55},
        ModeCase{"final_write_fails", 0x55, 1, 0, 3, {r74(), w74(0x54), wait(10), r74(), w74(0x55)}, ERROR_BUS, 0x54},
        ModeCase{"only_write_fails", 0x54, 1, 0, 1, {r74(), w74(0x55)}, ERROR_BUS, 0x54}),
    [](const ::testing::TestParamInfo<ModeCase> &param_info) { return std::string(param_info.param.name); });

TEST(SetSensorModeBounds, ASensorThatNeverSleepsTimesOutWithoutWritingAMode) {
    SimBus bus;
    bus.sensor.set_reg(0x74, 0x55);
    bus.sensor.ignore_sleep_writes(100000);
    bus.dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), ERROR_TIMEOUT);
    std::size_t writes = 0;
    std::size_t waits = 0;
    for (const Call &c : bus.log()) {
        writes += c.kind == Call::Kind::Write ? 1 : 0;
        waits += c.kind == Call::Kind::Delay ? 1 : 0;
        if (c.kind == Call::Kind::Write) {
            EXPECT_EQ(c.data, std::vector<uint8_t>{0x54});  // sleep requests only
        }
    }
    EXPECT_EQ(writes, internal::kMaxSleepRequests);
    EXPECT_EQ(waits, internal::kMaxSleepRequests);
    EXPECT_EQ(bus.log().back(), r74());
}

TEST(SetSensorModeBounds, ReadsThatKeepFailingEndTheLoop) {
    SimBus bus;
    bus.sensor.set_reg(0x74, 0x55);
    bus.sensor.fail_from(2, Fault{-4, Fault::Delivery::Garbage});
    bus.dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_mode(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.bus_result, -4);
    std::vector<Call> expected{r74(), w74(0x54), wait(10)};
    for (unsigned i = 0; i < internal::kMaxFailedModeReads; ++i) {
        expected.push_back(r74());  // retried at once, no wait, never a mode write
    }
    expect_traffic(bus.log(), expected);
}

TEST(GetSensorMode, ReadsTheModeBits) {
    for (const auto &[reg, mode] : {std::pair<uint8_t, uint8_t>{0x55, 1}, {0xFE, 2}, {0x03, 3}, {0x00, 0}}) {
        SimBus bus;
        bus.sensor.set_reg(0x74, reg);
        bus.dev.mode = 9;
        EXPECT_EQ(bme680_get_sensor_mode(&bus.dev), RESULT_OK);
        EXPECT_EQ(bus.dev.mode, mode);
        expect_traffic(bus.log(), {r74()});
    }
    SimBus bus;
    bus.sensor.fail_call(0, Fault{-2, Fault::Delivery::Garbage});
    bus.dev.mode = 9;
    EXPECT_EQ(bme680_get_sensor_mode(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.mode, 9);
}

struct Codes {
    uint8_t hum, temp, pres;
};

bme680_device with_codes(Codes c) {
    bme680_device dev{};
    dev.meas.hum_os = c.hum;
    dev.meas.temp_os = c.temp;
    dev.meas.pres_os = c.pres;
    return dev;
}

TEST(ConversionTime, FiveplusTwicheTheCodeSumUpToTwentyOne) {
    const std::pair<Codes, uint16_t> cases[] = {{{0, 0, 0}, 5},         {{1, 1, 1}, 11},  {{1, 2, 5}, 21},
                                                {{5, 5, 5}, 35},        {{5, 5, 11}, 47}, {{5, 5, 12}, 48},
                                                {{255, 255, 255}, 1507}};
    for (const auto &[codes, ms] : cases) {
        const bme680_device dev = with_codes(codes);
        EXPECT_EQ(internal::conversion_time_ms(&dev), ms) << +codes.hum << " " << +codes.temp << " " << +codes.pres;
    }
}

struct DurCase {
    Codes codes;
    uint16_t total;
    uint16_t heater_ms;
};

class ProfileDuration : public ::testing::TestWithParam<DurCase> {};

TEST_P(ProfileDuration, SetThenGetRoundTripsWithTheWrap) {
    const DurCase c = GetParam();
    bme680_device dev = with_codes(c.codes);
    bme680_set_profile_dur(c.total, &dev);
    EXPECT_EQ(dev.heater.heater_ms, c.heater_ms);
    uint16_t total = 0;
    bme680_get_profile_dur(&total, &dev);
    EXPECT_EQ(total, c.total);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileDuration,
                         ::testing::Values(DurCase{{1, 1, 1}, 150, 139}, DurCase{{1, 2, 5}, 200, 179},
                                           DurCase{{5, 5, 5}, 35, 0}, DurCase{{5, 5, 5}, 34, 65535},
                                           DurCase{{5, 5, 5}, 10, 65511}, DurCase{{0, 0, 0}, 4, 65535},
                                           DurCase{{0, 0, 0}, 5, 0}, DurCase{{255, 255, 255}, 2000, 493}));

}  // namespace
}  // namespace bme680::test
