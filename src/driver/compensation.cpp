// The pure arithmetic of the driver: compensations of the raw readings, the
// gas range tables and the heater encodings. No bus access.

#include "arith.hpp"
#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

extern "C" {

const uint32_t lookupTable1[16] = {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u, 2126008810u,
                                   2147483647u, 2130303777u, 2147483647u, 2147483647u, 2143188679u, 2136746228u,
                                   2147483647u, 2126008810u, 2147483647u, 2147483647u};

const uint32_t lookupTable2[16] = {4096000000u, 2048000000u, 1024000000u, 512000000u, 255744255u, 127110228u,
                                   64000000u,   32258064u,   16016016u,   8000000u,   4000000u,   2000000u,
                                   1000000u,    500000u,     250000u,     125000u};

// Temperature in 1/100 degC from the 20-bit reading; leaves fine_temp
// (1/5120 degC) for the pressure and humidity compensations. Exact in 64
// bits for every input; only the stored results saturate.
int16_t calc_temperature(int32_t raw_temp, bme680_device *dev) {
    using bme680::arith::sat16;
    using bme680::arith::sat32;
    bme680_calibration &c = dev->calib;
    const int64_t offset = raw_temp / 8 - static_cast<int32_t>(c.temp_c1) * 2;  // reading less the zero point
    const int64_t linear = (offset * c.temp_c2) / 2048;
    const int64_t half = offset / 2;
    const int64_t quadratic = (((half * half) / 4096) * (int64_t{c.temp_c3} * 16)) / 16384;
    c.fine_temp = sat32(linear + quadratic);
    return sat16((static_cast<int64_t>(c.fine_temp) * 5 + 128) / 256);
}

// Pressure in Pa from the 20-bit reading and the last fine_temp. Steps that
// can leave the 32-bit range saturate (see mul32), so the result is
// bit-exact wherever the plain steps fit; the others are plain, with the
// bound that the calibration's types give noted beside them.
int32_t calc_pressure(uint32_t raw_pres, const bme680_device *dev) {
    using bme680::arith::add32;
    using bme680::arith::mul32;
    const bme680_calibration &c = dev->calib;
    const int32_t dt = c.fine_temp / 2 - 64000;   // from 25 degC, 1/2560 degC: |dt| < 2^30 + 64000
    const int32_t dt_sq = mul32(dt / 4, dt / 4);  // 0 to INT32_MAX
    // The offset, from the temperature term up to its square.
    int32_t offset = (dt_sq / 2048) * c.pres_c6 / 4;  // |.| < 2^20 * 128
    offset = add32(offset, mul32(mul32(dt, c.pres_c5), 2));
    offset = add32(offset / 4, c.pres_c4 * 65536);  // int16 * 2^16 fits
    // The sensitivity, as a scale around 32768: pres_c3 on the square of the
    // temperature term, pres_c2 on the term itself.
    const int32_t dt_sq_13 = dt_sq / 8192;                                        // 0 to 2^18
    int32_t sens = (dt_sq_13 * (c.pres_c3 * 32)) / 8 + mul32(c.pres_c2, dt) / 2;  // |.| < 2^27 + 2^30
    sens /= 262144;                                                               // |.| < 4700
    const int32_t scale = mul32(32768 + sens, c.pres_c1) / 32768;                 // 0 to 65535: pres_c1 is unsigned
    if (scale == 0) {
        return 0;  // no pressure can be derived from this calibration
    }
    int32_t p = static_cast<int32_t>(1048576u - raw_pres);
    p = mul32(add32(p, -(offset / 4096)), 3125);
    p = mul32(p / scale, 2);
    // Second and third order corrections in the pressure itself.
    const int32_t square = mul32(mul32(p / 8, p / 8) / 8192, c.pres_c9) / 4096;
    const int32_t linear = mul32(p / 4, c.pres_c8) / 8192;
    // The cube leaves 32 bits from about 1065 hPa on, inside the chip's
    // range: it is computed in 64 bits wherever that is exact.
    const int32_t p256 = p / 256;
    int32_t cube = 0;
    if (p256 > -(1 << 18) && p256 < (1 << 18)) {
        const int64_t p256_64 = p256;
        cube = static_cast<int32_t>((p256_64 * p256_64 * p256_64 * c.pres_c10) / 131072);  // |.| < 2^45
    } else {
        cube = mul32(mul32(mul32(p256, p256), p256), c.pres_c10) / 131072;
    }
    return add32(p, add32(add32(add32(square, linear), cube), c.pres_c7 * 128) / 16);
}

}  // extern "C"

namespace bme680::internal {

using arith::add32;
using arith::mul32;
using namespace regs;

// Relative humidity in 1/1000 %RH, clamped to 0..100000, from the 16-bit
// reading and the fine_temp of the last temperature compensation. Steps
// that can leave the 32-bit range saturate (see mul32): for the sensor's own
// calibration and readings the result is the plain 32-bit one, elsewhere it
// clamps instead of wrapping. The others are plain, with their bounds noted.
uint32_t calc_humidity(uint16_t raw_hum, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t temp = add32(mul32(c.fine_temp, 5), 128) / 256;            // 1/100 degC, |.| < 2^23
    const int32_t offset = raw_hum - c.hum_c1 * 16 - temp * c.hum_c3 / 200;  // |.| < 2^21 + 2^23
    const int32_t t_lin = temp * c.hum_c4 / 100;                             // |.| < 2^24
    const int32_t t_sq = mul32(temp, temp * c.hum_c5 / 100) / 6400;          // |.| < 2^19
    const int32_t sens = mul32(c.hum_c2, t_lin + t_sq + 16384) / 1024;
    const int32_t linear = mul32(offset, sens);
    const int32_t curve = (c.hum_c6 * 128 + temp * c.hum_c7 / 100) / 16;  // |.| < 2^21
    const int32_t linear_scaled = linear / 16384;
    const int32_t square = mul32(mul32(linear_scaled, linear_scaled) / 1024, curve) / 2;
    const int32_t h = mul32(add32(linear, square) / 1024, 1000) / 4096;
    if (h > 100000) {
        return 100000;
    }
    return h < 0 ? 0u : static_cast<uint32_t>(h);
}

// Gas resistance in ohm from the 10-bit reading and its range. The range is
// a 4-bit field: larger values are taken modulo 16, so the tables are never
// indexed past their end. Every term is positive for every input, and the
// quotient fits in 32 bits, so a 32-bit shift-and-subtract division does.
uint32_t calc_gas_resistance(uint16_t raw_gas, uint8_t gas_range, const bme680_device *dev) {
    const uint8_t range = gas_range & GAS_R_LSB_RANGE.mask;
    // 1340 + 5 * range_error is 700 or more for every int8_t.
    const auto spread = static_cast<uint32_t>(1340 + 5 * int32_t{dev->calib.range_error});
    const auto base = static_cast<uint32_t>((uint64_t{spread} * lookupTable1[range]) >> 16);
    // (raw - 512) * 32768 + base: at least 22 million, below 2^32.
    const uint32_t divisor = static_cast<uint32_t>(raw_gas) * 32768u - 512u * 32768u + base;
    const uint64_t dividend = ((uint64_t{lookupTable2[range]} * base) >> 9) + divisor / 2;
    return arith::div_u64_u32(dividend, divisor);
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
