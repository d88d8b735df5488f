// Start-up: the soft reset, the identification and the calibration.

#include "arith.hpp"
#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

namespace bme680::internal {
namespace {

using namespace regs;

// The two calibration blocks as read, addressed by register.
struct CalibrationBlocks {
    uint8_t bytes[CALIB1_LEN + CALIB2_LEN];

    [[nodiscard]] [[gnu::always_inline]] uint8_t at(uint8_t reg) const {
        return reg >= CALIB2 ? bytes[CALIB1_LEN + (reg - CALIB2)] : bytes[reg - CALIB1];
    }
    [[nodiscard]] [[gnu::always_inline]] uint16_t u16_at(uint8_t lsb_reg) const {
        return arith::u16(at(lsb_reg), at(static_cast<uint8_t>(lsb_reg + 1)));
    }
    [[nodiscard]] [[gnu::always_inline]] int16_t s16_at(uint8_t lsb_reg) const {
        return static_cast<int16_t>(u16_at(lsb_reg));
    }
    [[nodiscard]] [[gnu::always_inline]] int8_t s8_at(uint8_t reg) const { return static_cast<int8_t>(at(reg)); }
};

// Fields from complete blocks only: a failed read leaves the record as it was.
void unpack(const CalibrationBlocks &b, bme680_calibration &c) {
    c.temp_c1 = b.u16_at(PAR_T1);
    c.temp_c2 = b.s16_at(PAR_T2);
    c.temp_c3 = b.s8_at(PAR_T3);
    c.pres_c1 = b.u16_at(PAR_P1);
    c.pres_c2 = b.s16_at(PAR_P2);
    c.pres_c3 = b.s8_at(PAR_P3);
    c.pres_c4 = b.s16_at(PAR_P4);
    c.pres_c5 = b.s16_at(PAR_P5);
    c.pres_c6 = b.s8_at(PAR_P6);
    c.pres_c7 = b.s8_at(PAR_P7);
    c.pres_c8 = b.s16_at(PAR_P8);
    c.pres_c9 = b.s16_at(PAR_P9);
    c.pres_c10 = b.at(PAR_P10);
    // The shared register: its low nibble ends hum_c1, its high nibble hum_c2.
    const uint8_t shared = b.at(PAR_H1_H2_LSB);
    c.hum_c1 = static_cast<uint16_t>(b.at(PAR_H1_MSB) * 16 + field_get(PAR_H1_LSB, shared));
    c.hum_c2 = static_cast<uint16_t>(b.at(PAR_H2_MSB) * 16 + field_get(PAR_H2_LSB, shared));
    c.hum_c3 = b.s8_at(PAR_H3);
    c.hum_c4 = b.s8_at(PAR_H4);
    c.hum_c5 = b.s8_at(PAR_H5);
    c.hum_c6 = b.at(PAR_H6);
    c.hum_c7 = b.s8_at(PAR_H7);
    c.gas_c1 = b.s8_at(PAR_G1);
    c.gas_c2 = b.s16_at(PAR_G2);
    c.gas_c3 = b.s8_at(PAR_G3);
}

}  // namespace

int8_t get_calib_data(bme680_device *dev) {
    CalibrationBlocks b;  // unpacked only once both reads filled it
    int8_t rslt = null_ptr_check(dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CALIB1, b.bytes, CALIB1_LEN, dev);
    }
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CALIB2, &b.bytes[CALIB1_LEN], CALIB2_LEN, dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;  // the calibration is only ever taken from complete reads
    }
    bme680_calibration &c = dev->calib;
    unpack(b, c);

    uint8_t reg = 0;
    rslt = bme680_get_regs(HEAT_RANGE, &reg, 1, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    c.heat_range = field_get(HEAT_RANGE_VALUE, reg);
    rslt = bme680_get_regs(HEAT_VALUE, &reg, 1, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    c.heat_value = static_cast<int8_t>(reg);
    rslt = bme680_get_regs(RANGE_ERROR, &reg, 1, dev);
    if (rslt == RESULT_OK) {
        c.range_error = arith::sign_extend(field_get(RANGE_ERROR_VALUE, reg), 4);
    }
    return rslt;
}

}  // namespace bme680::internal

extern "C" {

int8_t bme680_soft_reset(bme680_device *dev) {
    using namespace bme680::internal;
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    rslt = learn_page(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    rslt = write_reg(bme680::regs::RESET, bme680::regs::RESET_CMD, dev);
    dev->delay_ms(kWaitMs);
    if (rslt == RESULT_OK) {
        rslt = learn_page(dev);  // the reset may have changed the page
    }
    return rslt;
}

int8_t bme680_init(bme680_device *dev) {
    int8_t rslt = bme680::internal::null_ptr_check(dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_soft_reset(dev);
    }
    uint8_t chip_id = 0;
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(bme680::regs::CHIP_ID, &chip_id, 1, dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;
    }
    dev->chip_id = chip_id;
    return chip_id == BME680_CHIP_ID ? bme680::internal::get_calib_data(dev) : static_cast<int8_t>(ERROR_NO_DEVICE);
}

}  // extern "C"
