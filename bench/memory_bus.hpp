// An in-memory register file behind the driver's plain callbacks: reads copy
// from it, writes are accepted. The cheapest bus a readout can have, so the
// figures show the driver's own cost.
#pragma once

#include <cstdint>
#include <cstring>

#include "bme680/bme680.h"

namespace bme680::bench {

inline uint8_t g_registers[256];

inline int8_t memory_read(uint8_t /*addr*/, uint8_t reg, uint8_t *data, uint16_t len) {
    std::memcpy(data, &g_registers[reg], len <= 256u - reg ? len : 256u - reg);
    return 0;
}

inline int8_t memory_write(uint8_t /*addr*/, uint8_t /*reg*/, uint8_t * /*data*/, uint16_t /*len*/) {
    return 0;
}

inline void no_wait(uint32_t /*ms*/) {}

// Registers holding the harness's calibration and a finished measurement;
// returns a started record.
inline bme680_device memory_device() {
    static const uint8_t calib1[25] = {0xc0, 0x6c, 0x67, 0x03, 0x2f, 0x50, 0x90, 0xec, 0xd6, 0x58, 0xff, 0x2a, 0x1e,
                                       0xa9, 0xff, 0x36, 0x1e, 0x00, 0x00, 0xc7, 0xef, 0x45, 0xf8, 0x1e, 0x01};
    static const uint8_t calib2[16] = {0x40, 0xce, 0x27, 0x00, 0x2d, 0x14, 0x78, 0x9c,
                                       0x18, 0x66, 0x8e, 0xab, 0xe2, 0x12, 0x10, 0x00};
    static const uint8_t field[15] = {0x80, 0x00, 0x4f, 0xba, 0x90, 0x7a, 0xb9, 0x40,
                                      0x4c, 0x3b, 0x80, 0x00, 0x00, 0xdc, 0x78};
    std::memcpy(&g_registers[0x89], calib1, sizeof calib1);
    std::memcpy(&g_registers[0xE1], calib2, sizeof calib2);
    std::memcpy(&g_registers[0x1D], field, sizeof field);
    g_registers[0xD0] = BME680_CHIP_ID;
    bme680_device dev{};
    dev.bus_address = 0x76;
    dev.bus_kind = BUS_I2C;
    dev.bus_read = memory_read;
    dev.bus_write = memory_write;
    dev.delay_ms = no_wait;
    bme680_init(&dev);
    return dev;
}

}  // namespace bme680::bench
