// Writing and reading back the measurement settings; a full forced cycle.
#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::read;
using sim::wait;
using sim::write;

// Selection bits without 0x08, the heater profile group, which is refused outside forced mode
// while the fixture starts in sleep mode.
constexpr uint16_t kAllButHeater = 0xF7;

class Settings : public SimTest {
protected:
    // Temperature and pressure codes differ because they share one register, so a swap would show.
    // The heater target, heater time and gas coefficients lead to the bytes 0xB3 and 0x65 in the
    // heater profile tests.
    void SetUp() override {
        dev.meas = {2, 4, 3, 2};  // hum_os, temp_os, pres_os, filter
        dev.heater.heater_off = 0;
        dev.heater.gas_enable = 1;
        dev.heater.profile = 0;
        dev.heater.heater_temp = 320;
        dev.heater.heater_ms = 150;
        dev.calib.gas_c1 = -30;
        dev.calib.gas_c2 = -21618;
        dev.calib.gas_c3 = 18;
        dev.mode = MODE_SLEEP;
    }
};

TEST_F(Settings, EveryGroupInOneWrite) {
    EXPECT_EQ(bme680_set_sensor_settings(kAllButHeater, &dev), RESULT_OK);
    // The first read is the sleep check; the others fetch the registers to merge into. The single
    // write alternates values and addresses: filter 2 << 2 = 0x08, temperature 4 << 5 with
    // pressure 3 << 2 = 0x8C, gas enable 1 << 4 = 0x10.
    expect_traffic(log(), {read(reg::kCtrlMeas, 1), read(reg::kConfig, 1), read(reg::kCtrlGas0, 1),
                           read(reg::kCtrlMeas, 1), read(reg::kCtrlHum, 1), read(reg::kCtrlGas1, 1),
                           write(reg::kConfig, {0x08, 0x70, 0x00, 0x74, 0x8C, 0x72, 0x02, 0x71, 0x10})});
    EXPECT_EQ(dev.corrections, 0);
}

TEST_F(Settings, BitsOutsideTheFieldsKeepTheirValues) {
    sensor.set_reg(reg::kCtrlGas0, 0xF7);
    sensor.set_reg(reg::kCtrlGas1, 0xE0);
    sensor.set_reg(reg::kCtrlHum, 0xF8);
    sensor.set_reg(reg::kConfig, 0xE3);
    EXPECT_EQ(bme680_set_sensor_settings(kAllButHeater, &dev), RESULT_OK);
    // The preset bits must survive the merge: 0xE3 with filter 2 gives 0xEB, 0xF8 with humidity 2
    // gives 0xFA.
    EXPECT_EQ(log().back(), write(reg::kConfig, {0xEB, 0x70, 0xF7, 0x74, 0x8C, 0x72, 0xFA, 0x71, 0xF0}));
}

TEST_F(Settings, ClampsRaiseOnlyTheMaximumFlag) {
    dev.meas = {7, 6, 7, 9};
    dev.heater.heater_off = 12;
    dev.heater.gas_enable = 3;
    dev.heater.profile = 11;
    EXPECT_EQ(bme680_set_sensor_settings(kAllButHeater, &dev), RESULT_OK);
    // The bytes come from the clamped values: temperature 6 becomes 5, and 5 << 5 with pressure 7
    // << 2 is 0xBC; profile 11 becomes 10, which with gas enable is 0x1A.
    EXPECT_EQ(log().back(), write(reg::kConfig, {0x1C, 0x70, 0x08, 0x74, 0xBC, 0x72, 0x05, 0x71, 0x1A}));
    EXPECT_EQ(dev.meas.filter, 7);
    EXPECT_EQ(dev.meas.hum_os, 5);
    EXPECT_EQ(dev.meas.temp_os, 5);
    EXPECT_EQ(dev.meas.pres_os, 7);
    EXPECT_EQ(dev.heater.heater_off, 8);
    EXPECT_EQ(dev.heater.gas_enable, 1);
    EXPECT_EQ(dev.heater.profile, 10);
    EXPECT_EQ(dev.corrections, CORRECTED_TO_MAX);
}

TEST_F(Settings, PressureOversamplingHasNoBound) {
    dev.meas.pres_os = 9;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_PRES_OS, &dev), RESULT_OK);
    // 9 << 2 is 0x24, but the pressure field covers bits 2 to 4, so 0x04 is written and the
    // temperature bits stay as they were.
    expect_traffic(log(), {read(reg::kCtrlMeas, 1), read(reg::kCtrlMeas, 1), write(reg::kCtrlMeas, {0x04})});
    EXPECT_EQ(dev.meas.pres_os, 9);
    EXPECT_EQ(dev.corrections, 0);
}

TEST_F(Settings, HeaterControlWritesBitThreeOnly) {
    sensor.set_reg(reg::kCtrlGas0, 0xFF);
    // 5 is within the limit of 8 and has bit 3 clear, so the record keeps it and the register gets
    // 0xF7; 8 is bit 3 itself and goes in unshifted.
    dev.heater.heater_off = 5;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_CONTROL, &dev), RESULT_OK);
    EXPECT_EQ(log().back(), write(reg::kCtrlGas0, {0xF7}));
    EXPECT_EQ(dev.heater.heater_off, 5);
    sensor.set_reg(reg::kCtrlGas0, 0x00);
    dev.heater.heater_off = 8;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_CONTROL, &dev), RESULT_OK);
    EXPECT_EQ(log().back(), write(reg::kCtrlGas0, {0x08}));
    EXPECT_EQ(dev.corrections, 0);
}

TEST_F(Settings, PutsAnAwakeSensorToSleepFirstAndKeepsTheWantedMode) {
    sensor.set_reg(reg::kCtrlMeas, 0x01);
    dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HUM_OS, &dev), RESULT_OK);
    // Mode bits of 0x01 mean awake, so the driver clears them, waits 10 ms and reads again before
    // it touches the humidity register.
    expect_traffic(log(), {read(reg::kCtrlMeas, 1), write(reg::kCtrlMeas, {0x00}), wait(10), read(reg::kCtrlMeas, 1),
                           read(reg::kCtrlHum, 1), write(reg::kCtrlHum, {0x02})});
    EXPECT_EQ(dev.mode, MODE_FORCED);
    EXPECT_EQ(sensor.reg(reg::kCtrlMeas), 0x00);
}

TEST_F(Settings, NothingSelectedIsRefusedAfterTheSleepCheck) {
    // An empty selection leaves no register to write, and a length of 0 is an error in
    // bme680_set_regs too.
    EXPECT_EQ(bme680_set_sensor_settings(0, &dev), ERROR_BAD_LENGTH);
    expect_traffic(log(), {read(reg::kCtrlMeas, 1)});
}

TEST_F(Settings, HeaterProfileAloneSucceedsWithoutAnEmptyWrite) {
    dev.mode = MODE_FORCED;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_PROFILE, &dev), RESULT_OK);
    // The heater registers go out before the sleep check. 150 ms is coded as 0x65, 37 steps of 4
    // ms, so 148 ms in effect.
    expect_traffic(log(), {write(reg::kResHeat0, {0xB3, 0x64, 0x65}), read(reg::kCtrlMeas, 1)});
    EXPECT_EQ(dev.mode, MODE_FORCED);
}

TEST_F(Settings, HeaterProfileOutsideForcedModeStopsBeforeAnyTraffic) {
    dev.meas.temp_os = 6;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_PROFILE, &dev), WARNING_MODE_NOT_FORCED);
    // Clamping comes before the mode test: temperature code 6 is already 5 when the warning
    // returns, so a refused call can still change the record.
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_PROFILE | SELECT_TEMP_OS, &dev), WARNING_MODE_NOT_FORCED);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(dev.meas.temp_os, 5);  // clamped all the same
    EXPECT_EQ(dev.mode, MODE_SLEEP);
}

TEST_F(Settings, HeaterProfileResetsTheProfileIndexBeforeItIsWritten) {
    dev.mode = MODE_FORCED;
    dev.heater.profile = 5;
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_HEATER_PROFILE | SELECT_PROFILE, &dev), RESULT_OK);
    // The heater step sets profile 5 to 0, or the low nibble here would be 5. Gas enable is not
    // selected, so bit 4 keeps the register's 0 although the record holds 1.
    expect_traffic(log(), {write(reg::kResHeat0, {0xB3, 0x64, 0x65}), read(reg::kCtrlMeas, 1), read(reg::kCtrlGas1, 1),
                           write(reg::kCtrlGas1, {0x00})});
    EXPECT_EQ(dev.heater.profile, 0);
}

struct StepFailure {
    // Zero-based: 0 is the sleep check, 1 and 2 the register reads, 3 the combined write. The
    // failing call itself appears in traffic.
    std::size_t failing_call;
    std::vector<Call> traffic;
};

class SettingsFailure : public Settings, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(SettingsFailure, LaterStepsAreSkipped) {
    // A filter of 2 would turn 0xE3 into 0xEB, so an unchanged 0xE3 shows that no write took
    // effect.
    sensor.set_reg(reg::kConfig, 0xE3);
    sensor.fail_call(GetParam().failing_call, Fault{-2, Fault::Delivery::Garbage});
    EXPECT_EQ(bme680_set_sensor_settings(SELECT_FILTER | SELECT_HEATER_CONTROL, &dev), ERROR_BUS);
    expect_traffic(log(), GetParam().traffic);
    EXPECT_EQ(sensor.reg(reg::kConfig), 0xE3);
    EXPECT_EQ(dev.mode, MODE_SLEEP);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SettingsFailure,
    ::testing::Values(StepFailure{.failing_call = 0, .traffic = {read(reg::kCtrlMeas, 1)}},
                      StepFailure{.failing_call = 1, .traffic = {read(reg::kCtrlMeas, 1), read(reg::kConfig, 1)}},
                      StepFailure{.failing_call = 2,
                                  .traffic = {read(reg::kCtrlMeas, 1), read(reg::kConfig, 1), read(reg::kCtrlGas0, 1)}},
                      StepFailure{.failing_call = 3,
                                  .traffic = {read(reg::kCtrlMeas, 1), read(reg::kConfig, 1), read(reg::kCtrlGas0, 1),
                                              write(reg::kConfig, {0xEB, 0x70, 0x00})}}));

TEST_F(Settings, ReadBackDecodesEverySelectedField) {
    // Consecutive registers from kCtrlGas0 to kConfig: 0x1A splits into gas enable 1 and profile
    // 10, 0xB4 into 5 and 5, and 0x0C >> 2 is filter 3. heater_off comes back unshifted, as 8 and
    // not 1.
    const uint8_t regs[] = {0x08, 0x1A, 0x05, 0x00, 0xB4, 0x0C};
    sensor.set_regs(reg::kCtrlGas0, regs, sizeof regs);
    EXPECT_EQ(bme680_get_sensor_settings(kAllButHeater, &dev), RESULT_OK);
    expect_traffic(log(), {read(reg::kCtrlGas0, 6)});
    EXPECT_EQ(dev.heater.heater_off, 8);
    EXPECT_EQ(dev.heater.profile, 10);
    EXPECT_EQ(dev.heater.gas_enable, 1);
    EXPECT_EQ(dev.meas.hum_os, 5);
    EXPECT_EQ(dev.meas.temp_os, 5);
    EXPECT_EQ(dev.meas.pres_os, 5);
    EXPECT_EQ(dev.meas.filter, 3);
}

TEST_F(Settings, ReadBackOfOneFieldDecodesItsRegisterPartner) {
    sensor.set_reg(reg::kCtrlMeas, 0xB4);
    sensor.set_reg(reg::kCtrlGas1, 0x1A);
    // A register is decoded whole, so selecting pressure also overwrites temp_os, from 4 to 5. A
    // caller must expect its pending value in the partner field to be lost.
    EXPECT_EQ(bme680_get_sensor_settings(SELECT_PRES_OS, &dev), RESULT_OK);
    EXPECT_EQ(dev.meas.temp_os, 5);
    EXPECT_EQ(dev.meas.pres_os, 5);
    EXPECT_EQ(dev.meas.filter, 2);  // not selected
    EXPECT_EQ(bme680_get_sensor_settings(SELECT_GAS_ENABLE, &dev), RESULT_OK);
    EXPECT_EQ(dev.heater.gas_enable, 1);
    EXPECT_EQ(dev.heater.profile, 10);
}

TEST_F(Settings, FailedReadBackChangesNothing) {
    sensor.fail_call(0, Fault{-2, Fault::Delivery::Garbage});
    const bme680_meas_config before = dev.meas;
    // 0xFF asks for the heater profile as well, so heater_temp is among the values that must
    // survive. Decoding has to wait for a good bus status.
    EXPECT_EQ(bme680_get_sensor_settings(0xFF, &dev), ERROR_BUS);
    EXPECT_EQ(dev.meas.filter, before.filter);
    EXPECT_EQ(dev.meas.temp_os, before.temp_os);
    EXPECT_EQ(dev.heater.heater_temp, 320);
}

TEST(BoundaryCheck, ClampsAndFlags) {
    bme680_device dev{};
    uint8_t v = 7;
    EXPECT_EQ(internal::boundary_check(&v, 0, 5, &dev), RESULT_OK);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(dev.corrections, CORRECTED_TO_MAX);
    v = 3;
    EXPECT_EQ(internal::boundary_check(&v, 5, 9, &dev), RESULT_OK);
    EXPECT_EQ(v, 5);
    // Flags accumulate over calls, so corrections of several fields show up together.
    EXPECT_EQ(dev.corrections, CORRECTED_TO_MAX | CORRECTED_TO_MIN);
    dev.corrections = 0;
    EXPECT_EQ(internal::boundary_check(nullptr, 0, 5, &dev), ERROR_NULL_POINTER);
    EXPECT_EQ(dev.corrections, 0);
}

// Settings with the heater profile, forced mode, a wait of the profile
// duration on the sensor's clock, then the readout. The duration counts
// oversampling codes, which match the sensor's cycles up to ratio 2.
TEST(ForcedCycle, MeasuresAfterTheProfileDuration) {
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        SimBus bus(kind);
        bus.start();
        bme680_device &dev = bus.dev;
        dev.meas = {1, 2, 2, 0};
        dev.heater = {0, 0, 1, 320, 0};
        // Forced mode must be wanted already, or the heater profile group in 0xFF is refused. The
        // duration is set after the oversampling codes it counts (1 + 2 + 2 = 5) and before the
        // settings call that writes the heater time.
        dev.mode = MODE_FORCED;
        bme680_set_profile_dur(150, &dev);
        ASSERT_EQ(bme680_set_sensor_settings(0xFF, &dev), RESULT_OK);
        ASSERT_FALSE(bus.sensor.measuring());
        ASSERT_EQ(bme680_set_sensor_mode(&dev), RESULT_OK);
        ASSERT_TRUE(bus.sensor.measuring());
        uint16_t duration = 0;
        bme680_get_profile_dur(&duration, &dev);
        EXPECT_EQ(duration, 150);
        EXPECT_LE(bus.sensor.measurement_ms(), duration);
        const uint64_t start = bus.sensor.now_ms();
        dev.delay_ms(duration);
        // Clearing the log makes the size below count the readout alone. The clock was read before
        // the wait, so a difference of 150 also shows that the readout added no delay.
        bus.sensor.clear_log();
        bme680_sample sample{};
        ASSERT_EQ(bme680_get_sensor_data(&sample, &dev), RESULT_OK);
        EXPECT_EQ(bus.log().size(), 1u);  // data ready at the first poll
        EXPECT_EQ(bus.sensor.now_ms() - start, 150u);
        expect_harness_sample(sample);
        EXPECT_EQ(sample.status, STATUS_NEW_DATA | STATUS_GAS_VALID | STATUS_HEAT_STABLE);
        EXPECT_EQ(bus.sensor.reg(reg::kCtrlMeas) & 0x03, 0);  // back asleep
    }
}

}  // namespace
}  // namespace bme680::test
