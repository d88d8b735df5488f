// Register map of the BME680 as the driver uses it: each register's address
// with its fields beneath it. A field is its mask; the shift is derived from
// the mask, so the two cannot disagree.
#pragma once

#include <stdint.h>

#include "bme680/bme680.h"

namespace bme680::regs {

// Position of the lowest set bit of a mask.
constexpr uint8_t lowest_bit(uint8_t mask) {
    uint8_t s = 0;
    while (s < 8 && ((static_cast<unsigned>(mask) >> s) & 1u) == 0) {
        ++s;
    }
    return s;
}

// A bit field inside one register, given by its mask alone; the shift is
// worked out from the mask when the constant is made.
struct Field {
    constexpr explicit Field(uint8_t m) : mask(m), shift(lowest_bit(m)) {}
    uint8_t mask;
    uint8_t shift;
};

// Value placed into the field's bits.
constexpr uint8_t field_prep(Field f, uint32_t value) {
    return static_cast<uint8_t>((value << f.shift) & f.mask);
}

// The field's value in a byte read from the sensor.
constexpr uint8_t field_get(Field f, uint8_t byte) {
    return static_cast<uint8_t>((byte & f.mask) >> f.shift);
}

// The byte with the field's bits replaced by value, every other bit as read.
constexpr uint8_t field_update(Field f, uint8_t byte, uint32_t value) {
    return static_cast<uint8_t>((byte & static_cast<uint8_t>(~f.mask)) | field_prep(f, value));
}

// The byte with the bits of mask replaced by the same bits of bits.
constexpr uint8_t bits_update(uint8_t mask, uint8_t byte, uint32_t bits) {
    return static_cast<uint8_t>((byte & static_cast<uint8_t>(~mask)) | (bits & mask));
}

constexpr uint8_t HEAT_VALUE = 0x00;  // whole byte, signed

constexpr uint8_t HEAT_RANGE = 0x02;
constexpr Field HEAT_RANGE_VALUE{0x30};

constexpr uint8_t RANGE_ERROR = 0x04;
constexpr Field RANGE_ERROR_VALUE{0xF0};  // signed 4-bit value

// Field data block, 0x1D to 0x2B, read in one burst.
constexpr uint8_t FIELD_DATA = 0x1D;
constexpr uint16_t FIELD_DATA_LEN = 15;
constexpr Field FIELD0_NEW_DATA{0x80};
constexpr Field FIELD0_GAS_PROFILE{0x0F};
constexpr Field GAS_R_LSB_VALUE{0xC0};
constexpr Field GAS_R_LSB_GAS_VALID{0x20};
constexpr Field GAS_R_LSB_HEAT_STABLE{0x10};
constexpr Field GAS_R_LSB_RANGE{0x0F};

static_assert(Field{0x1C}.shift == 2 && Field{0x80}.shift == 7 && Field{0x0F}.shift == 0, "shifts from masks");

// The public status bits are the register bits themselves.
static_assert(STATUS_NEW_DATA == FIELD0_NEW_DATA.mask, "new-data bit of field 0");
static_assert(STATUS_GAS_VALID == GAS_R_LSB_GAS_VALID.mask, "gas-valid bit of gas_r_lsb");
static_assert(STATUS_HEAT_STABLE == GAS_R_LSB_HEAT_STABLE.mask, "heat-stable bit of gas_r_lsb");

constexpr uint8_t RES_HEAT0 = 0x5A;  // heater resistance codes, profiles 0-9
constexpr uint8_t GAS_WAIT0 = 0x64;  // gas wait codes, profiles 0-9
constexpr uint16_t HEATER_BLOCK_LEN = 10;
constexpr Field GAS_WAIT_FACTOR{0xC0};
constexpr Field GAS_WAIT_VALUE{0x3F};

constexpr uint8_t CTRL_GAS0 = 0x70;
constexpr uint8_t CTRL_GAS0_HEAT_OFF = 0x08;  // the record's heater_off value 8 is this bit

constexpr uint8_t CTRL_GAS1 = 0x71;
constexpr Field CTRL_GAS1_RUN_GAS{0x10};
constexpr Field CTRL_GAS1_NB_CONV{0x0F};

constexpr uint8_t CTRL_HUM = 0x72;
constexpr Field CTRL_HUM_OSRS_H{0x07};

// The page register answers in either page of the four-wire bus.
constexpr uint8_t MEM_PAGE = 0x73;
constexpr uint8_t MEM_PAGE_BIT = 0x10;  // the record's spi_page holds 0x00 or this bit

constexpr uint8_t CTRL_MEAS = 0x74;
constexpr Field CTRL_MEAS_OSRS_T{0xE0};
constexpr Field CTRL_MEAS_OSRS_P{0x1C};
constexpr Field CTRL_MEAS_MODE{0x03};

constexpr uint8_t CONFIG = 0x75;
constexpr Field CONFIG_FILTER{0x1C};

// The control registers 0x70 to 0x75, read back in one burst.
constexpr uint8_t CTRL_BLOCK = CTRL_GAS0;
constexpr uint16_t CTRL_BLOCK_LEN = 6;

constexpr uint8_t CALIB1 = 0x89;  // calibration, 0x89 to 0xA1
constexpr uint16_t CALIB1_LEN = 25;

constexpr uint8_t CHIP_ID = 0xD0;

constexpr uint8_t RESET = 0xE0;
constexpr uint8_t RESET_CMD = 0xB6;

constexpr uint8_t CALIB2 = 0xE1;  // calibration, 0xE1 to 0xF0
constexpr uint16_t CALIB2_LEN = 16;

// Four-wire bus: bit 7 of the address is the read bit; registers with bit 7
// set live in page 0x00, the others in page 0x10.
constexpr uint8_t SPI_READ = 0x80;
constexpr uint8_t SPI_ADDR_MASK = 0x7F;
constexpr uint8_t SPI_PAGE_HIGH_REGS = 0x00;         // registers 0x80-0xFF
constexpr uint8_t SPI_PAGE_LOW_REGS = MEM_PAGE_BIT;  // registers 0x00-0x7F

}  // namespace bme680::regs
