// Start-up: the soft reset, the identification and the calibration.

#include <stddef.h>

#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

namespace bme680::internal {
namespace {

using namespace regs;

// The two calibration blocks as read, one after the other.
constexpr uint8_t block_index(uint8_t reg) {
    return static_cast<uint8_t>(reg >= CALIB2 ? CALIB1_LEN + (reg - CALIB2) : reg - CALIB1);
}

// The coefficients that are bytes of the blocks as they stand, in the
// record's order: a 16-bit one is the byte at its register (low) and the
// next (high).
struct Coefficient {
    size_t offset;  // in bme680_calibration
    uint8_t reg;
    uint8_t width;  // 1 or 2 bytes
};

constexpr Coefficient kCoefficients[] = {
    {offsetof(bme680_calibration, hum_c3), PAR_H3, 1},    {offsetof(bme680_calibration, hum_c4), PAR_H4, 1},
    {offsetof(bme680_calibration, hum_c5), PAR_H5, 1},    {offsetof(bme680_calibration, hum_c6), PAR_H6, 1},
    {offsetof(bme680_calibration, hum_c7), PAR_H7, 1},    {offsetof(bme680_calibration, gas_c1), PAR_G1, 1},
    {offsetof(bme680_calibration, gas_c2), PAR_G2, 2},    {offsetof(bme680_calibration, gas_c3), PAR_G3, 1},
    {offsetof(bme680_calibration, temp_c1), PAR_T1, 2},   {offsetof(bme680_calibration, temp_c2), PAR_T2, 2},
    {offsetof(bme680_calibration, temp_c3), PAR_T3, 1},   {offsetof(bme680_calibration, pres_c1), PAR_P1, 2},
    {offsetof(bme680_calibration, pres_c2), PAR_P2, 2},   {offsetof(bme680_calibration, pres_c3), PAR_P3, 1},
    {offsetof(bme680_calibration, pres_c4), PAR_P4, 2},   {offsetof(bme680_calibration, pres_c5), PAR_P5, 2},
    {offsetof(bme680_calibration, pres_c6), PAR_P6, 1},   {offsetof(bme680_calibration, pres_c7), PAR_P7, 1},
    {offsetof(bme680_calibration, pres_c8), PAR_P8, 2},   {offsetof(bme680_calibration, pres_c9), PAR_P9, 2},
    {offsetof(bme680_calibration, pres_c10), PAR_P10, 1},
};
constexpr size_t kFirstByte = offsetof(bme680_calibration, hum_c3);
constexpr size_t kByteCount = offsetof(bme680_calibration, pres_c10) + 1 - kFirstByte;
constexpr uint8_t kNoSource = 0xFF;
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// For every byte of the record from hum_c3 to pres_c10, the block byte it
// takes (kNoSource for padding): the unpacking is one copy loop.
struct ByteSources {
    uint8_t index[kByteCount];
};

constexpr ByteSources byte_sources() {
    ByteSources s{};
    for (uint8_t &i : s.index) {
        i = kNoSource;
    }
    for (const Coefficient &c : kCoefficients) {
        for (uint8_t k = 0; k < c.width; ++k) {
            // Byte k of the value (0 the lowest) lies at reg + k.
            const size_t at = c.offset - kFirstByte + (kLittleEndian ? k : c.width - 1u - k);
            s.index[at] = block_index(static_cast<uint8_t>(c.reg + k));
        }
    }
    return s;
}

constexpr ByteSources kByteSources = byte_sources();
static_assert(sizeof(int16_t) == 2 && offsetof(bme680_calibration, hum_c2) < kFirstByte, "layout of the record");

// Fields from complete blocks only: a failed read leaves the record as it was.
void unpack(const uint8_t *b, bme680_calibration &c) {
    // The record's bytes, written one by one as its object representation.
    auto *out = reinterpret_cast<unsigned char *>(&c) + kFirstByte;
    for (const uint8_t i : kByteSources.index) {
        if (i != kNoSource) {
            *out = b[i];
        }
        ++out;
    }
    // hum_c1 and hum_c2: a high byte each, the low nibbles in a shared register.
    const uint8_t shared = b[block_index(PAR_H1_H2_LSB)];
    c.hum_c1 = static_cast<uint16_t>(b[block_index(PAR_H1_MSB)] * 16 + field_get(PAR_H1_LSB, shared));
    c.hum_c2 = static_cast<uint16_t>(b[block_index(PAR_H2_MSB)] * 16 + field_get(PAR_H2_LSB, shared));
}

// The heater's fields, each in a register of its own, read in this order:
// the field's bits, as a signed byte shifted down (a field that reaches bit
// 7 is signed, the others are not).
struct HeaterField {
    uint8_t reg;
    uint8_t mask;
    uint8_t shift;
    uint8_t offset;  // in bme680_calibration
};

constexpr HeaterField kHeaterFields[] = {
    {HEAT_RANGE, HEAT_RANGE_VALUE.mask, HEAT_RANGE_VALUE.shift, offsetof(bme680_calibration, heat_range)},
    {HEAT_VALUE, 0xFF, 0, offsetof(bme680_calibration, heat_value)},
    {RANGE_ERROR, RANGE_ERROR_VALUE.mask, RANGE_ERROR_VALUE.shift, offsetof(bme680_calibration, range_error)},
};
static_assert((HEAT_RANGE_VALUE.mask & 0x80) == 0, "heat_range is unsigned");

}  // namespace

int8_t get_calib_data(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : get_calib_data_core(dev);
}

int8_t get_calib_data_core(bme680_device *dev) {
    uint8_t b[CALIB1_LEN + CALIB2_LEN];  // unpacked only once both reads filled it
    int8_t rslt = bme680_get_regs(CALIB1, b, CALIB1_LEN, dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CALIB2, &b[CALIB1_LEN], CALIB2_LEN, dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;  // the calibration is only ever taken from complete reads
    }
    bme680_calibration &c = dev->calib;
    unpack(b, c);
    // Each heater field is taken as soon as its read succeeds.
    for (const HeaterField &f : kHeaterFields) {
        uint8_t reg = 0;
        rslt = bme680_get_regs(f.reg, &reg, 1, dev);
        if (rslt != RESULT_OK) {
            break;
        }
        const auto value = static_cast<int8_t>(static_cast<int8_t>(reg & f.mask) >> f.shift);
        reinterpret_cast<unsigned char *>(&c)[f.offset] = static_cast<unsigned char>(value);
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
    rslt = write_reg_core(bme680::regs::RESET, bme680::regs::RESET_CMD, dev);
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
    return chip_id == BME680_CHIP_ID ? bme680::internal::get_calib_data_core(dev)
                                     : static_cast<int8_t>(ERROR_NO_DEVICE);
}

}  // extern "C"
