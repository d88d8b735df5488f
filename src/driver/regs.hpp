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

    // The field's bits where they stand: a value that is already the bits.
    static constexpr Field in_place(uint8_t m) { return Field{m, 0}; }

private:
    constexpr Field(uint8_t m, uint8_t s) : mask(m), shift(s) {}
};

// Value placed into the field's bits.
constexpr uint8_t field_prep(Field f, uint32_t value) {
    return static_cast<uint8_t>((value << f.shift) & f.mask);
}

// The field's value in a byte read from the sensor.
constexpr uint8_t field_get(Field f, uint8_t byte) {
    return static_cast<uint8_t>((byte & f.mask) >> f.shift);
}

// field_get for a field that ends at bit 7: the byte shifted down, with no
// mask to apply.
constexpr uint8_t field_get_top(Field f, uint8_t byte) {
    return static_cast<uint8_t>(byte >> f.shift);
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
constexpr uint8_t SEQUENCE = 0x1E;
// Pressure and temperature: 20 bits in msb, lsb and the high nibble of xlsb.
constexpr uint8_t PRESS_MSB = 0x1F;
constexpr uint8_t TEMP_MSB = 0x22;
constexpr Field XLSB_VALUE{0xF0};
static_assert(XLSB_VALUE.mask >> XLSB_VALUE.shift == 0xFF >> XLSB_VALUE.shift, "xlsb's value ends at bit 7");
constexpr uint8_t HUM_MSB = 0x25;  // 16 bits, msb first
constexpr uint8_t GAS_R_MSB = 0x2A;
constexpr uint8_t GAS_R_LSB = 0x2B;  // the gas reading's low bits, its flags and range
constexpr Field GAS_R_LSB_VALUE{0xC0};
static_assert(GAS_R_LSB_VALUE.mask >> GAS_R_LSB_VALUE.shift == 0xFF >> GAS_R_LSB_VALUE.shift, "ends at bit 7");
constexpr Field GAS_R_LSB_GAS_VALID{0x20};
constexpr Field GAS_R_LSB_HEAT_STABLE{0x10};
constexpr Field GAS_R_LSB_RANGE{0x0F};
static_assert(GAS_R_LSB == FIELD_DATA + FIELD_DATA_LEN - 1, "gas_r_lsb ends the block");

// What a skipped conversion leaves in its registers.
constexpr uint32_t SKIPPED_PRESS_TEMP = 0x80000;
constexpr uint16_t SKIPPED_HUM = 0x8000;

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
constexpr uint8_t CALIB2 = 0xE1;  // calibration, 0xE1 to 0xF0
constexpr uint16_t CALIB2_LEN = 16;

// The calibration coefficients: a 16-bit one lies little-endian at the
// register given and the next.
constexpr uint8_t PAR_T1 = 0xE9;
constexpr uint8_t PAR_T2 = 0x8A;
constexpr uint8_t PAR_T3 = 0x8C;
constexpr uint8_t PAR_P1 = 0x8E;
constexpr uint8_t PAR_P2 = 0x90;
constexpr uint8_t PAR_P3 = 0x92;
constexpr uint8_t PAR_P4 = 0x94;
constexpr uint8_t PAR_P5 = 0x96;
constexpr uint8_t PAR_P7 = 0x98;
constexpr uint8_t PAR_P6 = 0x99;
constexpr uint8_t PAR_P8 = 0x9C;
constexpr uint8_t PAR_P9 = 0x9E;
constexpr uint8_t PAR_P10 = 0xA0;
// hum_c1 and hum_c2 are 12 bits: a high byte each and a shared nibble register.
constexpr uint8_t PAR_H2_MSB = 0xE1;
constexpr uint8_t PAR_H1_H2_LSB = 0xE2;
constexpr Field PAR_H1_LSB{0x0F};
constexpr Field PAR_H2_LSB{0xF0};
constexpr uint8_t PAR_H1_MSB = 0xE3;
constexpr uint8_t PAR_H3 = 0xE4;
constexpr uint8_t PAR_H4 = 0xE5;
constexpr uint8_t PAR_H5 = 0xE6;
constexpr uint8_t PAR_H6 = 0xE7;
constexpr uint8_t PAR_H7 = 0xE8;
constexpr uint8_t PAR_G2 = 0xEB;
constexpr uint8_t PAR_G1 = 0xED;
constexpr uint8_t PAR_G3 = 0xEE;

constexpr uint8_t CHIP_ID = 0xD0;  // holds BME680_CHIP_ID

constexpr uint8_t RESET = 0xE0;
constexpr uint8_t RESET_CMD = 0xB6;

// Four-wire bus: bit 7 of the address is the read bit; registers with bit 7
// set live in page 0x00, the others in page 0x10.
constexpr uint8_t SPI_READ = 0x80;
constexpr uint8_t SPI_ADDR_MASK = 0x7F;
constexpr uint8_t SPI_PAGE_HIGH_REGS = 0x00;         // registers 0x80-0xFF
constexpr uint8_t SPI_PAGE_LOW_REGS = MEM_PAGE_BIT;  // registers 0x00-0x7F

// How a bus carries a register address, and whether the registers are split
// into pages that MEM_PAGE selects: the difference between the buses held as
// data, so that one step of the register access applies it.
struct BusLayout {
    uint8_t read_bit;    // set in the address of a read
    uint8_t write_mask;  // the bits of an address that a write keeps
    bool paged;          // registers 0x80-0xFF and 0x00-0x7F in separate pages
};

constexpr BusLayout TWO_WIRE{0x00, 0xFF, false};
constexpr BusLayout FOUR_WIRE{SPI_READ, SPI_ADDR_MASK, true};

// The page that holds reg on a paged bus.
constexpr uint8_t page_of(uint8_t reg) {
    return (reg & SPI_READ) != 0 ? SPI_PAGE_HIGH_REGS : SPI_PAGE_LOW_REGS;
}

}  // namespace bme680::regs
