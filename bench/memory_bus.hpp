// An in-memory register file behind the driver's plain callbacks: reads copy
// from it, writes are accepted. The cheapest bus a readout can have, so the
// figures show the driver's own cost.
#pragma once

#include <cstdint>
#include <cstring>

#include "bme680/bme680.h"
#include "bme680/sim/simulated_sensor.hpp"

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
    using namespace bme680::sim;
    std::memcpy(&g_registers[0x89], kHarnessCalib1.data(), kHarnessCalib1.size());
    std::memcpy(&g_registers[0xE1], kHarnessCalib2.data(), kHarnessCalib2.size());
    std::memcpy(&g_registers[0x1D], kHarnessField.data(), kHarnessField.size());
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
