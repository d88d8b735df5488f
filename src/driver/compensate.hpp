// The compensations of the raw readings, inlined into the operations of
// compensation.cpp and, in a speed build, into the readout too, which then
// loads the calibration once and makes no calls (bme680::readout below); a
// size build's readout calls the public temperature and pressure
// operations, so each stays one copy, and holds the humidity and gas steps,
// which only the readout needs in a firmware.
#pragma once

#include "arith.hpp"
#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

#define BME680_READOUT_INLINE [[gnu::always_inline]] inline

namespace bme680::compensate {

// fine_temp as the humidity compensation takes it: a record may hold any
// value, but no 20-bit temperature reading gives more than +-2228206, and
// the humidity's step bounds rest on that. Inside the domain where its
// 32-bit steps fit, fine_temp lies well within it.
inline constexpr int32_t kFineTempBound = 2228206;

inline constexpr int32_t bounded_fine_temp(int32_t fine) {
    return arith::clamp32(fine, -kFineTempBound, kFineTempBound);
}

// fine_temp (1/5120 degC) from a temperature reading within +-2^21, left
// in the record for the pressure and humidity compensations. The bounds
// below follow from the reading's, so every step fits; for a 20-bit
// reading |fine_temp| <= kFineTempBound whatever the calibration.
BME680_READOUT_INLINE int32_t fine_temperature(int32_t raw, bme680_device *dev) {
    bme680_calibration &c = dev->calib;
    const int32_t offset = raw / 8 - c.temp_c1 * 2;                                               // |.| < 2^18.6
    const auto linear = static_cast<int32_t>(int64_t{offset} * c.temp_c2 / 2048);                 // |.| < 2^22.6
    const int32_t half = offset / 2;                                                              // |.| < 2^17.6
    const auto square = static_cast<int32_t>(static_cast<uint64_t>(int64_t{half} * half) >> 12);  // < 2^23.2
    const auto quadratic = static_cast<int32_t>(int64_t{square} * c.temp_c3 * 16 / 16384);        // |.| < 2^20.2
    c.fine_temp = linear + quadratic;
    return c.fine_temp;
}

// fine_temp in 1/100 degC, before the 16-bit saturation of the result.
constexpr int32_t centi_celsius(int32_t fine) {
    return (fine * 5 + 128) / 256;
}

// Temperature in 1/100 degC from the 20-bit reading; leaves fine_temp
// (1/5120 degC) for the pressure and humidity compensations. A reading
// beyond +-2^21 (none has more than 20 bits) is taken at that bound, so
// fine_temp always fits and only the result saturates to 16 bits.
BME680_READOUT_INLINE int16_t temperature(int32_t raw_temp, bme680_device *dev) {
    constexpr int32_t kRawBound = 1 << 21;
    return arith::sat16(centi_celsius(fine_temperature(arith::clamp32(raw_temp, -kRawBound, kRawBound), dev)));
}

// Pressure in Pa from the 20-bit reading and the last fine_temp, step by
// step in the 32-bit algorithm's order and with its truncating divisions.
// Steps whose bound (noted beside them, from the field types and the
// bounded fine_temp; the raw value may be any 32-bit value) exceeds 32 bits
// are computed in 64: wherever the 32-bit steps fit, every value is the
// same, so the result is bit-exact there;
// elsewhere it is the same algorithm without the wrap. Where nothing can
// be derived, the result is 0: a zero scale term, or a pressure of 2^20 Pa
// (10 bar) or more out of the scale division, far outside any reading.
BME680_READOUT_INLINE int32_t pressure(uint32_t raw_pres, const bme680_device *dev) {
    // The temperature offset is squared in 32 bits: a fine_temp beyond the
    // range where the square fits (about -47 to 97 degC) leaves the 32-bit
    // domain whatever the calibration, and is taken at that range's bound.
    constexpr int32_t kFineLow = -242727;
    constexpr int32_t kFineHigh = 498727;
    const bme680_calibration &c = dev->calib;
    const int32_t fine = arith::clamp32(c.fine_temp, kFineLow, kFineHigh);
    const int32_t t = fine / 2 - 64000;        // |t| <= 185363
    const int32_t square = (t / 4) * (t / 4);  // 0 to 2147395600
    // The offset: the square's term, then the linear one, then pres_c4.
    int64_t offset = (square / 2048) * c.pres_c6 / 4;  // |.| < 2^25.1
    offset += int64_t{t} * c.pres_c5 * 2;              // |.| < 2^33.6
    offset = offset / 4 + int64_t{c.pres_c4} * 65536;  // |.| < 2^32.3
    // The sensitivity, pres_c3 and pres_c2 both on the squared term.
    const int32_t sq13 = square / 8192;                                                // 0 to 262133
    const int64_t sens = sq13 * (c.pres_c3 * 32) / 8 + int64_t{c.pres_c2} * sq13 / 2;  // |.| < 2^32.1
    const auto sens18 = static_cast<int32_t>(sens / 262144);                           // |.| < 16900
    // 32768 + sens18 is positive and pres_c1 unsigned: the scale term is too.
    const uint32_t scale = static_cast<uint32_t>(32768 + sens18) * c.pres_c1 / 32768u;  // 0 to 99335
    // The raw distance from the top, taken as signed (any 32-bit value).
    const auto from_top = static_cast<int32_t>(1048576u - raw_pres);
    const int64_t scaled = (int64_t{from_top} - static_cast<int32_t>(offset / 4096)) * 3125;  // |.| < 2^42.7
    // One truncating division by the scale term, refused where the quotient
    // would reach 2^19 (|p| >= 2^20). On 32-bit machines it divides the
    // magnitude in 32 bits where that fits and puts the sign back, as a
    // 64-bit division would be a library call there.
    // A zero scale term is refused by the same comparison.
    const uint64_t num = arith::abs64(scaled);
    if ((num >> 19) >= scale) {
        return 0;
    }
    int32_t quotient = 0;
    if constexpr (sizeof(void *) >= 8) {
        quotient = static_cast<int32_t>(scaled / scale);
    } else {
        const uint32_t q =
            num <= UINT32_MAX ? arith::div_u32(static_cast<uint32_t>(num), scale) : arith::div_u64_u32(num, scale);
        quotient = scaled < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
    }
    const int32_t p = quotient * 2;  // |.| < 2^20
    // Second and third order corrections in the pressure itself.
    const int32_t p8 = p / 8;
    const auto sq = static_cast<int32_t>(static_cast<uint64_t>(int64_t{p8} * p8) >> 13);          // 0 to 2^21
    const auto a = static_cast<int32_t>((int64_t{sq} * c.pres_c9) / 4096);                        // |.| < 2^24
    const auto b = static_cast<int32_t>((int64_t{p / 4} * c.pres_c8) / 8192);                     // |.| < 2^20
    const int32_t p256 = p / 256;                                                                 // |.| < 2^12
    const auto cube = static_cast<int32_t>((int64_t{p256} * p256 * p256 * c.pres_c10) / 131072);  // |.| < 2^27
    return p + (a + b + cube + c.pres_c7 * 128) / 16;
}

// Relative humidity in 1/1000 %RH, clamped to 0..100000, from the 16-bit
// reading and the temperature in 1/100 degC (centi_celsius of a fine_temp
// within +-kFineTempBound), in the 32-bit algorithm's order. As in the
// pressure, steps whose bound exceeds 32 bits are computed in 64, so the
// result is bit-exact wherever the 32-bit steps fit and the same algorithm
// without the wrap elsewhere.
BME680_READOUT_INLINE uint32_t humidity_at(uint16_t raw_hum, int32_t temp, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t offset = raw_hum - c.hum_c1 * 16 - temp * c.hum_c3 / 200;                     // -1076412 to 93387
    const int32_t t_lin = temp * c.hum_c4 / 100;                                                // |.| < 55706
    const int32_t t_sq = arith::product_div<6400>(temp, temp * c.hum_c5 / 100);                 // |.| < 378751
    const auto sens = static_cast<int32_t>(int64_t{c.hum_c2} * (t_lin + t_sq + 16384) / 1024);  // |.| < 2^24.8
    const int64_t linear = int64_t{offset} * sens;                                              // |.| < 2^44.9
    const int32_t curve = (c.hum_c6 * 128 + temp * c.hum_c7 / 100) / 16;                        // -3482 to 5521
    // Only the square of linear / 16384 counts, and a truncating division
    // is the magnitude's quotient with the sign put back: the magnitude will do.
    const auto linear_scaled = static_cast<uint32_t>(arith::abs64(linear) >> 14);  // < 2^30.9
    const uint64_t square = (uint64_t{linear_scaled} * linear_scaled) >> 10;       // < 2^51.8
    if (square >= (uint64_t{1} << 50) && curve != 0) {
        // |curve * square / 2| >= 2^49 outweighs |linear| < 2^45: the sum, and
        // so the clamped result, takes the sign of the curve.
        return curve > 0 ? 100000u : 0u;
    }
    const int64_t sum = linear + curve * static_cast<int64_t>(square) / 2;  // |.| < 2^62.5
    if (sum <= 0) {
        return 0;  // the result would be 0 or below
    }
    // From sum / 1024 = 409600 on, the result is 100000 or more; below it,
    // 99999 at most.
    const uint64_t sum10 = static_cast<uint64_t>(sum) >> 10;
    return sum10 >= 409600u ? 100000u : static_cast<uint32_t>(sum10) * 1000u >> 12;
}

BME680_READOUT_INLINE uint32_t humidity(uint16_t raw_hum, const bme680_device *dev) {
    return humidity_at(raw_hum, centi_celsius(bounded_fine_temp(dev->calib.fine_temp)), dev);  // |temp| <= 43520
}

// Gas resistance in ohm from the 10-bit reading and its range. The range is
// a 4-bit field: larger values are taken modulo 16, so the tables are never
// indexed past their end. Every term is positive for every input, and the
// quotient fits in 32 bits, so a 32-bit shift-and-subtract division does.
BME680_READOUT_INLINE uint32_t gas_resistance(uint16_t raw_gas, uint8_t gas_range, const bme680_device *dev) {
    const uint8_t range = gas_range & regs::GAS_R_LSB_RANGE.mask;
    // 1340 + 5 * range_error is 700 or more for every int8_t.
    const auto spread = static_cast<uint32_t>(1340 + 5 * int32_t{dev->calib.range_error});
    const auto base = static_cast<uint32_t>((uint64_t{spread} * lookupTable1[range]) >> 16);
    // (raw - 512) * 32768 + base: at least 22 million, below 2^32.
    const uint32_t divisor = static_cast<uint32_t>(raw_gas) * 32768u - 512u * 32768u + base;
    const uint64_t dividend = ((uint64_t{lookupTable2[range]} * base) >> 9) + divisor / 2;
    return arith::div_u64_u32(dividend, divisor);
}

}  // namespace bme680::compensate

// The readout's compensations of one block's readings, into the sample.
// Both builds take what the block's widths give: a 20-bit temperature
// reading needs no bound and leaves a fine_temp within kFineTempBound, whose
// temperature the humidity takes without bounding it again. A size build
// calls the public temperature and pressure operations, so each stays one
// copy; a speed build inlines everything (one load of the calibration, no
// calls).
namespace bme680::readout {

struct Readings {
    uint32_t temp;  // 20 bits
    uint32_t pres;  // 20 bits
    uint16_t hum;
    uint16_t gas;   // 10 bits
    uint8_t range;  // 4 bits
};

BME680_READOUT_INLINE void compensate_into(bme680_sample *sample, const Readings &r, bme680_device *dev) {
#if defined(__OPTIMIZE_SIZE__)
    sample->temperature = calc_temperature(static_cast<int32_t>(r.temp), dev);
    const int32_t pressure = calc_pressure(r.pres, dev);
    sample->pressure = pressure < 0 ? 0u : static_cast<uint32_t>(pressure);
    sample->humidity = compensate::humidity_at(r.hum, compensate::centi_celsius(dev->calib.fine_temp), dev);
    sample->gas_resistance = compensate::gas_resistance(r.gas, r.range, dev);
#else
    const int32_t temp = compensate::centi_celsius(compensate::fine_temperature(static_cast<int32_t>(r.temp), dev));
    sample->temperature = arith::sat16(temp);
    const int32_t pressure = compensate::pressure(r.pres, dev);
    sample->pressure = pressure < 0 ? 0u : static_cast<uint32_t>(pressure);
    sample->humidity = compensate::humidity_at(r.hum, temp, dev);
    sample->gas_resistance = compensate::gas_resistance(r.gas, r.range, dev);
#endif
}

}  // namespace bme680::readout
