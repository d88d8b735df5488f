// Register access, page handling, reset, identification and calibration.
#include <array>
#include <vector>

#include "driver/internal.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using sim::read;
using sim::wait;
using sim::write;

TEST(Startup, HarnessCalibrationUnpacksIntoEveryField) {
    SimBus bus;
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    const bme680_calibration &c = bus.dev.calib;
    EXPECT_EQ(bus.dev.chip_id, 0x61);
    EXPECT_EQ(bus.dev.bus_result, 0);
    EXPECT_EQ((std::array<int, 7>{c.hum_c1, c.hum_c2, c.hum_c3, c.hum_c4, c.hum_c5, c.hum_c6, c.hum_c7}),
              (std::array<int, 7>{638, 1036, 0, 45, 20, 120, -100}));
    EXPECT_EQ((std::array<int, 3>{c.gas_c1, c.gas_c2, c.gas_c3}), (std::array<int, 3>{-30, -21618, 18}));
    EXPECT_EQ((std::array<int, 3>{c.temp_c1, c.temp_c2, c.temp_c3}), (std::array<int, 3>{26136, 26476, 3}));
    EXPECT_EQ((std::array<int, 10>{c.pres_c1, c.pres_c2, c.pres_c3, c.pres_c4, c.pres_c5, c.pres_c6, c.pres_c7,
                                   c.pres_c8, c.pres_c9, c.pres_c10}),
              (std::array<int, 10>{36944, -10516, 88, 7722, -87, 30, 54, -4153, -1979, 30}));
    EXPECT_EQ((std::array<int, 3>{c.heat_range, c.heat_value, c.range_error}), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(c.fine_temp, 0);
    // Two-wire start-up in order: reset, wait, identification, both calibration blocks, then the
    // three heater registers one by one. There is no page traffic on this bus.
    expect_traffic(bus.log(), {write(reg::kReset, {0xB6}), wait(10), read(reg::kChipId, 1), read(reg::kCalib1, 25),
                               read(reg::kCalib2, 16), read(reg::kHeatRange, 1), read(reg::kHeatValue, 1),
                               read(reg::kRangeError, 1)});
}

TEST(Startup, AllOnesCalibrationShowsSignsNibblesAndRegisterOrder) {
    SimBus bus;
    std::array<uint8_t, 41> image{};
    // A byte's value is its image index plus 1, so a decoded number tells which registers it came
    // from. Both blocks are laid end to end in the image: 25 bytes for kCalib1, then 16 for
    // kCalib2.
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i + 1);  // register 0x89 holds 1, 0x8A holds 2, ...
    }
    bus.sensor.set_regs(reg::kCalib1, image.data(), 25);
    bus.sensor.set_regs(reg::kCalib2, &image[25], 16);
    bus.sensor.set_reg(reg::kParH1H2, 0xA5);   // shared nibbles: 5 ends hum_c1, A ends hum_c2
    bus.sensor.set_reg(reg::kParT2Msb, 0x80);  // temp_c2 high byte: negative
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    const bme680_calibration &c = bus.dev.calib;
    // High byte 0x80 over low byte 2 makes 0x8002, which is -32766 as a signed 16-bit value and
    // would be 32770 if the sign were lost.
    EXPECT_EQ(c.temp_c2, static_cast<int16_t>(0x8002));
    // These two lie in reverse order: the higher register feeds pres_c6, so decoding them by
    // rising address would swap the coefficients.
    EXPECT_EQ(c.pres_c6, 17);  // register 0x99 (image byte 16)
    EXPECT_EQ(c.pres_c7, 16);  // register 0x98 (image byte 15)
    // The humidity coefficients have 12 bits, the upper eight from a register of their own and the
    // lower four from the shared one: 28 * 16 + 5 = 453 and 26 * 16 + 10 = 426.
    EXPECT_EQ(c.hum_c1, 28 * 16 + 0x5);
    EXPECT_EQ(c.hum_c2, 26 * 16 + 0xA);
    // Stored low byte first: index 33 holds 34 and index 34 holds 35, which gives 8994.
    EXPECT_EQ(c.temp_c1, 35 * 256 + 34);
    EXPECT_EQ(c.gas_c2, 37 * 256 + 36);
}

// Raw register bytes and the fields they must decode to. The range is bits 4 and 5, the value is a
// signed byte, and the error is the upper nibble as a signed number from -8 to 7.
struct HeaterRegs {
    uint8_t range_reg, value_reg, error_reg;
    int heat_range, heat_value, range_error;
};

class HeaterRegisterDecoding : public ::testing::TestWithParam<HeaterRegs> {};

TEST_P(HeaterRegisterDecoding, GivesRangeValueAndSignedError) {
    const HeaterRegs p = GetParam();
    SimBus bus;
    bus.sensor.set_reg(reg::kHeatRange, p.range_reg);
    bus.sensor.set_reg(reg::kHeatValue, p.value_reg);
    bus.sensor.set_reg(reg::kRangeError, p.error_reg);
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    EXPECT_EQ(bus.dev.calib.heat_range, p.heat_range);
    EXPECT_EQ(bus.dev.calib.heat_value, p.heat_value);
    EXPECT_EQ(bus.dev.calib.range_error, p.range_error);
}

// Some bytes also set bits that must be ignored: 0xCF has bits 4 and 5 clear and gives range 0,
// 0x0F has an empty upper nibble and gives error 0. For the signs, 0x9C is 156 - 256 = -100 and a
// nibble of 0xF is -1.
INSTANTIATE_TEST_SUITE_P(Registers, HeaterRegisterDecoding,
                         ::testing::Values(HeaterRegs{.range_reg = 0x30,
                                                      .value_reg = 0x9C,
                                                      .error_reg = 0xF0,
                                                      .heat_range = 3,
                                                      .heat_value = -100,
                                                      .range_error = -1},
                                           HeaterRegs{.range_reg = 0xCF,
                                                      .value_reg = 0x7F,
                                                      .error_reg = 0x80,
                                                      .heat_range = 0,
                                                      .heat_value = 127,
                                                      .range_error = -8},
                                           HeaterRegs{.range_reg = 0x10,
                                                      .value_reg = 0x00,
                                                      .error_reg = 0x7F,
                                                      .heat_range = 1,
                                                      .heat_value = 0,
                                                      .range_error = 7},
                                           HeaterRegs{.range_reg = 0x20,
                                                      .value_reg = 0x80,
                                                      .error_reg = 0x0F,
                                                      .heat_range = 2,
                                                      .heat_value = -128,
                                                      .range_error = 0}));

TEST(RegisterWrite, PacksPairsOnTheTwoWireBus) {
    SimBus bus;
    const uint8_t reg[] = {0x74, 0x75};
    const uint8_t val[] = {0xAA, 0x55};
    EXPECT_EQ(bme680_set_regs(reg, val, 2, &bus.dev), RESULT_OK);
    // The first register travels as the bus address and later ones inside the payload, ahead of
    // their values, so n registers take 2n - 1 bytes, here 3.
    expect_traffic(bus.log(), {write(reg::kCtrlMeas, {0xAA, 0x75, 0x55})});
    EXPECT_EQ(bus.sensor.reg(reg::kConfig), 0x55);
}

TEST(RegisterWrite, SwitchesPageFirstOnTheFourWireBus) {
    SimBus bus(BUS_SPI);
    bus.sensor.set_reg(reg::kStatus, 0x05);  // other bits of the page register survive
    const uint8_t reg[] = {0x74, 0x75};
    const uint8_t val[] = {0xAA, 0x55};
    EXPECT_EQ(bme680_set_regs(reg, val, 2, &bus.dev), RESULT_OK);
    // Bit 4 of kStatus selects the page, so the driver reads the register, sets the bit and writes
    // it back: 0x05 becomes 0x15. The data write follows once the page is right.
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), write(reg::kStatus, {0x15}),
                               write(reg::kCtrlMeas, {0xAA, 0x75, 0x55})});
    EXPECT_EQ(bus.dev.spi_page, 0x10);
    EXPECT_EQ(bus.sensor.reg(reg::kConfig), 0x55);

    // A second access within the page costs no page traffic.
    bus.sensor.clear_log();
    uint8_t byte = 0;
    // The page remembered in spi_page already covers 0x75, which is why a single read is enough.
    EXPECT_EQ(bme680_get_regs(0x75, &byte, 1, &bus.dev), RESULT_OK);
    EXPECT_EQ(byte, 0x55);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kConfig), 1)});
}

TEST(RegisterWrite, LengthLimits) {
    SimBus bus;
    std::array<uint8_t, 20> reg{};
    std::array<uint8_t, 20> val{};
    for (uint8_t i = 0; i < 20; ++i) {
        reg[i] = static_cast<uint8_t>(0x50 + i);
        val[i] = i;
    }
    EXPECT_EQ(bme680_set_regs(reg.data(), val.data(), 0, &bus.dev), ERROR_BAD_LENGTH);
    EXPECT_EQ(bme680_set_regs(reg.data(), val.data(), 20, &bus.dev), ERROR_BAD_LENGTH);
    EXPECT_TRUE(bus.log().empty());
    EXPECT_EQ(bme680_set_regs(reg.data(), val.data(), 19, &bus.dev), RESULT_OK);
    ASSERT_EQ(bus.log().size(), 1u);
    // 19 registers need 2 * 19 - 1 = 37 bytes. The last pair is address 0x50 + 18 = 0x62, the same
    // as kResHeat0 + 8, so finding 18 there shows that the transfer was taken to its end.
    EXPECT_EQ(bus.log()[0].len, 37);
    EXPECT_EQ(bus.log()[0].reg, 0x50);
    EXPECT_EQ(bus.sensor.reg(reg::kResHeat0 + 8), 18);
}

TEST(RegisterWrite, FourWireRefusesAWriteAcrossPages) {
    SimBus bus(BUS_SPI);
    const uint8_t reg[] = {0x74, 0xE0};
    const uint8_t val[] = {0x00, 0xB6};
    // 0x74 is in the low page and 0xE0 in the high one, and the page cannot change in the middle
    // of a transfer. The refusal comes before the page register is touched, so the log stays
    // empty.
    EXPECT_EQ(bme680_set_regs(reg, val, 2, &bus.dev), ERROR_BAD_LENGTH);
    EXPECT_TRUE(bus.log().empty());
}

// A multi-register write on the four-wire bus stays in one page whatever
// its length and order: refused wherever a later register lies in the
// other page than the first (the other page's registers need not be
// writable: nothing is sent), accepted within one page.
TEST(RegisterWrite, FourWirePagesOfEveryRegisterOfAWrite) {
    struct Case {
        std::vector<uint8_t> regs;
        int8_t want;
    };
    // The pages meet between 0x7F and 0x80. Comparing the first register with the last alone would
    // miss the final case, whose 0xD0 sits between low registers.
    const Case cases[] = {
        {{0x5A, 0x75, 0x64}, RESULT_OK},               // writable registers of the low page
        {{0x80, 0xE0, 0x7F}, ERROR_BAD_LENGTH},        // high, then low last
        {{0x7F, 0x00, 0x70, 0x80}, ERROR_BAD_LENGTH},  // low, then high last
        {{0xFF, 0x7F}, ERROR_BAD_LENGTH},              // the nearest pair across
        {{0x50, 0x51, 0xD0, 0x52}, ERROR_BAD_LENGTH},  // high in the middle
    };
    for (const Case &c : cases) {
        SimBus bus(BUS_SPI);
        const std::vector<uint8_t> val(c.regs.size(), 0);
        EXPECT_EQ(bme680_set_regs(c.regs.data(), val.data(), static_cast<uint8_t>(c.regs.size()), &bus.dev), c.want)
            << +c.regs.front() << " .. " << +c.regs.back();
        // A refused write makes no transfer; an accepted one is one write.
        std::size_t writes = 0;
        // An accepted write can be preceded by a write to the page register, so the count is
        // limited to writes to the first listed register. Bit 7 is masked off on both sides
        // because on this bus it is the read flag and not part of the address.
        for (const Call &call : bus.log()) {
            if (call.kind == Call::Kind::Write && (call.reg & 0x7F) == (c.regs.front() & 0x7F)) {
                ++writes;
            }
        }
        EXPECT_EQ(writes, c.want == RESULT_OK ? 1u : 0u) << +c.regs.front();
        if (c.want != RESULT_OK) {
            EXPECT_TRUE(bus.log().empty());
        }
    }
}

TEST(Startup, FourWireSequenceFromAZeroedRecord) {
    SimBus bus(BUS_SPI);
    bus.sensor.set_page(0x10);  // the sensor is in the low-register page before the reset
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    // Start-up first asks the sensor for its page instead of relying on the record. The reset
    // register is in the high page, so 0x10 is changed to 0x00 before the reset, and the page is
    // read anew after it. Identification and calibration are in the high page too and add no page
    // traffic; the heater registers need the low page again.
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), read(reg::spi_read(reg::kStatus), 1),
                               write(reg::kStatus, {0x00}), write(reg::spi_write(reg::kReset), {0xB6}), wait(10),
                               read(reg::spi_read(reg::kStatus), 1), read(reg::kChipId, 1), read(reg::kCalib1, 25),
                               read(reg::kCalib2, 16), read(reg::spi_read(reg::kStatus), 1),
                               write(reg::kStatus, {0x10}), read(reg::spi_read(reg::kHeatRange), 1),
                               read(reg::spi_read(reg::kHeatValue), 1), read(reg::spi_read(reg::kRangeError), 1)});
    EXPECT_EQ(bus.dev.spi_page, 0x10);
    EXPECT_EQ(bus.dev.calib.temp_c1, 26136);
}

TEST(PageSelection, FailureLeavesNoClaimAndSkipsTheRead) {
    SimBus bus(BUS_SPI);
    bus.sensor.fail_matching(Call::Kind::Write, reg::kStatus, Fault{-7, Fault::Delivery::Nothing});
    uint8_t byte = 0xEE;
    EXPECT_EQ(bme680_get_regs(0x74, &byte, 1, &bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.bus_result, -7);
    // If the record claimed 0x10 after the failed page write, the next access would skip the
    // selection and could read from the wrong page. bus_result keeps the callback's own code, -7,
    // behind the general ERROR_BUS.
    EXPECT_EQ(bus.dev.spi_page, BME680_SPI_PAGE_UNKNOWN);
    EXPECT_EQ(byte, 0xEE);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), write(reg::kStatus, {0x10})});

    // The next access selects the page again, then reads.
    bus.sensor.clear_log();
    bus.sensor.clear_faults();
    bus.sensor.set_reg(reg::kCtrlMeas, 0x42);
    EXPECT_EQ(bme680_get_regs(0x74, &byte, 1, &bus.dev), RESULT_OK);
    EXPECT_EQ(byte, 0x42);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), write(reg::kStatus, {0x10}),
                               read(reg::spi_read(reg::kCtrlMeas), 1)});
    EXPECT_EQ(bus.dev.spi_page, 0x10);
}

TEST(PageSelection, FailedWritePageSelectionWritesNothing) {
    SimBus bus(BUS_SPI);
    // Call 0 is the read of the page register. Without its value the page cannot be selected, so
    // neither the page write nor the register write may follow.
    bus.sensor.fail_call(0);
    const uint8_t reg = 0x74;
    const uint8_t val = 0x01;
    EXPECT_EQ(bme680_set_regs(&reg, &val, 1, &bus.dev), ERROR_BUS);
    expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1)});
    EXPECT_EQ(bus.sensor.reg(reg::kCtrlMeas), 0x00);
}

// A record is usable when it exists and has its read, write and delay callbacks; each value takes
// one of these away.
enum class MissingPart { Record, Read, Write, Delay };

class NullRecord : public ::testing::TestWithParam<MissingPart> {};

TEST_P(NullRecord, EveryOperationRefusesWithoutBusTraffic) {
    SimBus bus;
    // A separate pointer lets the Record case pass null while bus still holds the log that is
    // checked at the end.
    bme680_device *dev = &bus.dev;
    switch (GetParam()) {
        case MissingPart::Record:
            dev = nullptr;
            break;
        case MissingPart::Read:
            bus.dev.bus_read = nullptr;
            break;
        case MissingPart::Write:
            bus.dev.bus_write = nullptr;
            break;
        case MissingPart::Delay:
            bus.dev.delay_ms = nullptr;
            break;
    }
    uint8_t byte = 0;
    const uint8_t reg = 0x74;
    bme680_sample sample{};
    EXPECT_EQ(bme680_init(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_soft_reset(dev), ERROR_NULL_POINTER);
    // A register read involves no delay, yet it is refused when delay_ms is missing: the callbacks
    // are checked together, whatever the operation uses.
    EXPECT_EQ(bme680_get_regs(0xD0, &byte, 1, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_set_regs(&reg, &byte, 1, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_set_sensor_settings(0xFF, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_get_sensor_settings(0xFF, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_set_sensor_mode(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_get_sensor_mode(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(bme680_get_sensor_data(&sample, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(internal::get_calib_data(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(internal::set_mem_page(0x74, dev), ERROR_NULL_POINTER);
    EXPECT_EQ(internal::get_mem_page(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(internal::set_gas_config(dev), ERROR_NULL_POINTER);
    EXPECT_EQ(internal::get_gas_config(dev), ERROR_NULL_POINTER);
    EXPECT_TRUE(bus.log().empty());
    EXPECT_EQ(sample.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, NullRecord,
                         ::testing::Values(MissingPart::Record, MissingPart::Read, MissingPart::Write,
                                           MissingPart::Delay));

TEST(Startup, WrongIdentificationStopsAfterTheRead) {
    SimBus bus;
    bus.sensor.set_reg(reg::kChipId, 0x60);
    bus.dev.calib.temp_c1 = 1234;
    EXPECT_EQ(bme680_init(&bus.dev), ERROR_NO_DEVICE);
    // The unexpected identification is stored, so a caller can see what answered, but the
    // calibration is not read and 1234 stays.
    EXPECT_EQ(bus.dev.chip_id, 0x60);
    EXPECT_EQ(bus.dev.calib.temp_c1, 1234);
    expect_traffic(bus.log(), {write(reg::kReset, {0xB6}), wait(10), read(reg::kChipId, 1)});
}

TEST(Startup, FailedResetWriteStillWaitsThenStops) {
    SimBus bus;
    // A positive code such as 3 is a failure just like a negative one. The wait follows even so,
    // and then the start-up ends before the identification read.
    bus.sensor.fail_call(0, Fault{3, Fault::Delivery::Nothing});
    EXPECT_EQ(bme680_init(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.bus_result, 3);
    expect_traffic(bus.log(), {write(reg::kReset, {0xB6}), wait(10)});
}

TEST(Startup, FailedIdentificationReadKeepsTheRecord) {
    SimBus bus;
    bus.dev.chip_id = 0x42;
    // Waits are logged but are not bus calls, so index 1 is the identification read although it
    // comes third in the log. What it delivered must not reach chip_id, which keeps 0x42.
    bus.sensor.fail_call(1, Fault{-1, Fault::Delivery::Garbage});
    EXPECT_EQ(bme680_init(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.chip_id, 0x42);
    expect_traffic(bus.log(), {write(reg::kReset, {0xB6}), wait(10), read(reg::kChipId, 1)});
}

// A calibration read that fails, whatever it delivered, leaves the loaded
// calibration as it was: a failed re-start cannot wipe good coefficients.
struct CalibrationRead {
    uint8_t failing_reg;    // the read that fails
    std::size_t calls;      // bus calls of the start-up up to and with it
    bool heat_range_taken;  // read before the failure
    bool heat_value_taken;
};

class CalibrationReadFailure : public ::testing::TestWithParam<CalibrationRead> {};

TEST_P(CalibrationReadFailure, KeepsTheEarlierCalibration) {
    const CalibrationRead &p = GetParam();
    SimBus bus;
    ASSERT_EQ(bme680_init(&bus.dev), RESULT_OK);
    // The first start-up left zeros in the three heater fields. Changing the registers now tells a
    // field taken by the second start-up from a kept one: 0x30 decodes to 3 and 0x9C to -100.
    bus.sensor.set_reg(reg::kHeatRange, 0x30);
    bus.sensor.set_reg(reg::kHeatValue, 0x9C);
    bus.sensor.set_reg(reg::kRangeError, 0xF0);
    const bme680_calibration before = bus.dev.calib;
    bus.sensor.clear_log();
    bus.sensor.fail_matching(Call::Kind::Read, p.failing_reg, Fault{5, Fault::Delivery::Garbage});
    EXPECT_EQ(bme680_init(&bus.dev), ERROR_BUS);
    EXPECT_EQ(bus.dev.bus_result, 5);
    const bme680_calibration &c = bus.dev.calib;
    EXPECT_EQ(c.temp_c1, before.temp_c1);
    EXPECT_EQ(c.pres_c2, before.pres_c2);
    EXPECT_EQ(c.hum_c7, before.hum_c7);
    // The heater fields read before the failing one are taken, the rest kept.
    EXPECT_EQ(c.heat_range, p.heat_range_taken ? 3 : 0);
    EXPECT_EQ(c.heat_value, p.heat_value_taken ? -100 : 0);
    // This register is read last, so here its read either fails or is not reached; a good read of
    // 0xF0 would have given -1.
    EXPECT_EQ(c.range_error, 0);
    EXPECT_EQ(bus.log().size(), p.calls + 1);  // the reads stop at the failure (plus the reset's wait)
}

// The reset write is call 1 and the identification read call 2, so the calibration blocks are 3
// and 4 and the heater registers 5 to 7. A heater field is taken when its own read comes before
// the failing one.
INSTANTIATE_TEST_SUITE_P(
    Reads, CalibrationReadFailure,
    ::testing::Values(
        CalibrationRead{.failing_reg = reg::kCalib1, .calls = 3, .heat_range_taken = false, .heat_value_taken = false},
        CalibrationRead{.failing_reg = reg::kCalib2, .calls = 4, .heat_range_taken = false, .heat_value_taken = false},
        CalibrationRead{
            .failing_reg = reg::kHeatRange, .calls = 5, .heat_range_taken = false, .heat_value_taken = false},
        CalibrationRead{
            .failing_reg = reg::kHeatValue, .calls = 6, .heat_range_taken = true, .heat_value_taken = false},
        CalibrationRead{
            .failing_reg = reg::kRangeError, .calls = 7, .heat_range_taken = true, .heat_value_taken = true}));

TEST(SoftReset, FourWireFailures) {
    {
        SimBus bus(BUS_SPI);
        // The failing call is the page read ahead of the reset. The reset command is then not
        // sent, and there is no wait either.
        bus.sensor.fail_call(0);
        EXPECT_EQ(bme680_soft_reset(&bus.dev), ERROR_BUS);
        expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1)});
    }
    {
        SimBus bus(BUS_SPI);
        // The last argument lets one matching read pass, so the page read before the reset
        // succeeds and the one after it fails. The command has gone out by then, yet the call
        // reports an error because the page could not be read back.
        bus.sensor.fail_matching(Call::Kind::Read, reg::spi_read(reg::kStatus), {}, 1);  // after the reset
        EXPECT_EQ(bme680_soft_reset(&bus.dev), ERROR_BUS);
        expect_traffic(bus.log(), {read(reg::spi_read(reg::kStatus), 1), write(reg::spi_write(reg::kReset), {0xB6}),
                                   wait(10), read(reg::spi_read(reg::kStatus), 1)});
    }
}

}  // namespace
}  // namespace bme680::test
