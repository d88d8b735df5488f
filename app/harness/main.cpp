// Console harness: runs the driver against canned calibration bytes and
// prints the start-up confirmation, two coefficients and two compensated
// values.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bme680/bme680.h"
#include "bme680/sim/harness_blocks.h"

bme680_device gas_sensor;

// Calibration block 1, registers 0x89 to 0xA1.
const uint8_t coeff1[BME680_HARNESS_CALIB1_LEN] = BME680_HARNESS_CALIB1;
// Calibration block 2, registers 0xE1 to 0xF0.
const uint8_t coeff2[BME680_HARNESS_CALIB2_LEN] = BME680_HARNESS_CALIB2;

namespace {

constexpr uint8_t kChipIdReg = 0xD0;
constexpr uint8_t kCalib1Reg = 0x89;
constexpr uint8_t kCalib2Reg = 0xE1;
constexpr uint8_t kChipId = 0x61;

// Copies at most the canned block, whatever length is asked.
void copy_block(uint8_t *data, uint16_t len, const uint8_t *block, std::size_t size) {
    std::memcpy(data, block, len < size ? len : size);
}

}  // namespace

int8_t user_i2c_read(uint8_t /*bus_address*/, uint8_t reg, uint8_t *data, uint16_t len) {
    switch (reg) {
        case kChipIdReg:
            data[0] = kChipId;
            break;
        case kCalib1Reg:
            copy_block(data, len, coeff1, sizeof coeff1);
            break;
        case kCalib2Reg:
            copy_block(data, len, coeff2, sizeof coeff2);
            break;
        default:
            break;  // no answer: the buffer stays as the driver prepared it
    }
    return 0;
}

int8_t user_i2c_write(uint8_t /*bus_address*/, uint8_t /*reg*/, uint8_t * /*data*/, uint16_t /*len*/) {
    return 0;
}

void user_delay_ms(uint32_t /*ms*/) {}

int main() {
    gas_sensor.bus_address = 0x76;
    gas_sensor.bus_kind = BUS_I2C;
    gas_sensor.bus_read = user_i2c_read;
    gas_sensor.bus_write = user_i2c_write;
    gas_sensor.delay_ms = user_delay_ms;

    const int8_t started = bme680_init(&gas_sensor);
    if (started == RESULT_OK) {
        std::puts("CHIP OK");
        std::printf("%d\n", static_cast<int>(gas_sensor.calib.temp_c1));
        std::printf("%d\n", static_cast<int>(gas_sensor.calib.temp_c2));
    }

    // Canned field data block, registers 0x1D to 0x2B.
    const uint8_t b[BME680_HARNESS_FIELD_LEN] = BME680_HARNESS_FIELD;
    const uint32_t raw_pres = static_cast<uint32_t>(b[2]) << 12 | static_cast<uint32_t>(b[3]) << 4 | b[4] >> 4;
    const uint32_t raw_temp = static_cast<uint32_t>(b[5]) << 12 | static_cast<uint32_t>(b[6]) << 4 | b[7] >> 4;

    // Temperature first: it leaves the fine temperature that pressure uses.
    std::printf("%d\n", static_cast<int>(calc_temperature(static_cast<int32_t>(raw_temp), &gas_sensor)));
    std::printf("%d\n", static_cast<int>(calc_pressure(raw_pres, &gas_sensor)));
    return started == RESULT_OK ? 0 : 1;
}
