// The pure arithmetic of the driver: compensations of the raw readings, the
// gas range tables and the heater encodings. No bus access.

#include "arith.hpp"
#include "bme680/bme680.h"
#include "compensate.hpp"
#include "internal.hpp"
#include "regs.hpp"

extern "C" {

const uint32_t lookupTable1[16] = {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u, 2126008810u,
                                   2147483647u, 2130303777u, 2147483647u, 2147483647u, 2143188679u, 2136746228u,
                                   2147483647u, 2126008810u, 2147483647u, 2147483647u};

const uint32_t lookupTable2[16] = {4096000000u, 2048000000u, 1024000000u, 512000000u, 255744255u, 127110228u,
                                   64000000u,   32258064u,   16016016u,   8000000u,   4000000u,   2000000u,
                                   1000000u,    500000u,     250000u,     125000u};

int16_t calc_temperature(int32_t raw_temp, bme680_device *dev) {
    return bme680::compensate::temperature(raw_temp, dev);
}

int32_t calc_pressure(uint32_t raw_pres, const bme680_device *dev) {
    return bme680::compensate::pressure(raw_pres, dev);
}

}  // extern "C"

namespace bme680::internal {

using namespace regs;

uint32_t calc_humidity(uint16_t raw_hum, const bme680_device *dev) {
    return compensate::humidity(raw_hum, dev);
}

uint32_t calc_gas_resistance(uint16_t raw_gas, uint8_t gas_range, const bme680_device *dev) {
    return compensate::gas_resistance(raw_gas, gas_range, dev);
}

// Heater resistance code for a target of 200..400 degC (clamped) at the
// record's ambient temperature.
uint8_t calc_heater_res(uint16_t target_c, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t target = target_c <= 199 ? 200 : target_c > 400 ? 400 : target_c;
    const int32_t ambient = ((dev->ambient_temp * c.gas_c3) / 1000) * 256;
    const int32_t slope = ((c.gas_c2 + 154009) * target * 5) / 100;
    const int32_t scaled = (slope + 3276800) / 10;
    const int32_t product = (c.gas_c1 + 784) * scaled;
    const int32_t range_scaled = (product / 2 + ambient) / (c.heat_range + 4);
    const int32_t value_scale = c.heat_value * 131 + 65536;
    const int32_t code = (range_scaled / value_scale - 250) * 34;
    return static_cast<uint8_t>((code + 50) / 100);  // low 8 bits of the quotient
}

// Gas wait code: bits 0-5 a value m, bits 6-7 a factor f, duration m * 4^f ms.
uint8_t calc_heater_dur(uint16_t duration_ms) {
    if (duration_ms >= 0xFC0) {
        return 0xFF;
    }
    uint8_t factor = 0;
    while (duration_ms > 63) {
        duration_ms = static_cast<uint16_t>(duration_ms >> 2);
        ++factor;
    }
    return static_cast<uint8_t>(field_prep(GAS_WAIT_FACTOR, factor) | duration_ms);
}

uint16_t heater_dur_from_code(uint8_t code) {
    return static_cast<uint16_t>(field_get(GAS_WAIT_VALUE, code) << (2 * field_get(GAS_WAIT_FACTOR, code)));
}

// The lowest target in 200..400 degC that encodes to code; false if none.
bool heater_temp_from_code(uint8_t code, const bme680_device *dev, uint16_t *target_c) {
    for (uint16_t t = 200; t <= 400; ++t) {
        if (calc_heater_res(t, dev) == code) {
            *target_c = t;
            return true;
        }
    }
    return false;
}

// Conversion time in ms of temperature, pressure and humidity for the
// oversampling codes as stored.
uint16_t conversion_time_ms(const bme680_device *dev) {
    const bme680_meas_config &m = dev->meas;
    uint32_t t = (static_cast<uint32_t>(m.hum_os) + m.temp_os + m.pres_os) * 1963u;
    t += 1908u + 2385u + 500u;
    return static_cast<uint16_t>(t / 1000u + 1u);
}

}  // namespace bme680::internal
