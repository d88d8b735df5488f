// Register map of the BME680 as the driver uses it: each register's address
// with its fields beneath it, plus the helpers for the bit work.
#pragma once

#include <stdint.h>

namespace bme680::regs {

// A bit field inside one register: mask and position of its lowest bit.
struct Field {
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

constexpr uint8_t HEAT_VALUE = 0x00;  // whole byte, signed

constexpr uint8_t HEAT_RANGE = 0x02;
constexpr Field HEAT_RANGE_VALUE{0x30, 4};

constexpr uint8_t RANGE_ERROR = 0x04;  // bits 4-7, signed 4-bit value
constexpr Field RANGE_ERROR_VALUE{0xF0, 4};

// Field data block, 0x1D to 0x2B, read in one burst.
constexpr uint8_t FIELD_DATA = 0x1D;
constexpr uint16_t FIELD_DATA_LEN = 15;
constexpr Field FIELD0_NEW_DATA{0x80, 7};
constexpr Field FIELD0_GAS_PROFILE{0x0F, 0};
constexpr Field GAS_R_LSB_VALUE{0xC0, 6};
constexpr Field GAS_R_LSB_GAS_VALID{0x20, 5};
constexpr Field GAS_R_LSB_HEAT_STABLE{0x10, 4};
constexpr Field GAS_R_LSB_RANGE{0x0F, 0};

constexpr uint8_t RES_HEAT0 = 0x5A;  // heater resistance codes, profiles 0-9
constexpr uint8_t GAS_WAIT0 = 0x64;  // gas wait codes, profiles 0-9
constexpr uint16_t HEATER_BLOCK_LEN = 10;
constexpr Field GAS_WAIT_FACTOR{0xC0, 6};
constexpr Field GAS_WAIT_VALUE{0x3F, 0};

constexpr uint8_t CTRL_GAS0 = 0x70;
constexpr Field CTRL_GAS0_HEAT_OFF{0x08, 0};  // holds the value 8 as it stands

constexpr uint8_t CTRL_GAS1 = 0x71;
constexpr Field CTRL_GAS1_RUN_GAS{0x10, 4};
constexpr Field CTRL_GAS1_NB_CONV{0x0F, 0};

constexpr uint8_t CTRL_HUM = 0x72;
constexpr Field CTRL_HUM_OSRS_H{0x07, 0};

constexpr uint8_t MEM_PAGE = 0x73;
constexpr Field MEM_PAGE_VALUE{0x10, 0};  // page value 0x00 or 0x10 as it stands

constexpr uint8_t CTRL_MEAS = 0x74;
constexpr Field CTRL_MEAS_OSRS_T{0xE0, 5};
constexpr Field CTRL_MEAS_OSRS_P{0x1C, 2};
constexpr Field CTRL_MEAS_MODE{0x03, 0};

constexpr uint8_t CONFIG = 0x75;
constexpr Field CONFIG_FILTER{0x1C, 2};

// The control registers 0x70 to 0x75, read back in one burst.
constexpr uint8_t CTRL_BLOCK = CTRL_GAS0;
constexpr uint16_t CTRL_BLOCK_LEN = 6;

constexpr uint8_t CALIB1 = 0x89;
constexpr uint16_t CALIB1_LEN = 25;

constexpr uint8_t CHIP_ID = 0xD0;

constexpr uint8_t RESET = 0xE0;
constexpr uint8_t RESET_CMD = 0xB6;

constexpr uint8_t CALIB2 = 0xE1;
constexpr uint16_t CALIB2_LEN = 16;

// Four-wire bus: bit 7 of the address is the read bit; registers with bit 7
// set live in page 0x00, the others in page 0x10.
constexpr uint8_t SPI_READ = 0x80;
constexpr uint8_t SPI_ADDR_MASK = 0x7F;
constexpr uint8_t SPI_PAGE_HIGH_REGS = 0x00;  // registers 0x80-0xFF
constexpr uint8_t SPI_PAGE_LOW_REGS = 0x10;   // registers 0x00-0x7F

}  // namespace bme680::regs
