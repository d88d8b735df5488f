// Physical conditions to raw readings: the chip's published floating-point
// compensation formulas, inverted by search over the raw ranges.
#include <cmath>
#include <cstdint>

#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::sim {
namespace {

// Where the calibration lives: the low byte of each coefficient.
constexpr uint8_t kParT1 = 0xE9, kParT2 = 0x8A, kParT3 = 0x8C;
constexpr uint8_t kParP1 = 0x8E, kParP2 = 0x90, kParP3 = 0x92, kParP4 = 0x94, kParP5 = 0x96, kParP6 = 0x99,
                  kParP7 = 0x98, kParP8 = 0x9C, kParP9 = 0x9E, kParP10 = 0xA0;
constexpr uint8_t kParH2High = 0xE1, kParH1H2Low = 0xE2, kParH1High = 0xE3, kParH3 = 0xE4, kParH4 = 0xE5, kParH5 = 0xE6,
                  kParH6 = 0xE7, kParH7 = 0xE8;
constexpr uint8_t kRangeErrorReg = 0x04;  // bits 4-7, signed
constexpr uint8_t kNewData = 0x80;
constexpr uint8_t kGasValidStable = 0x30;

// The calibration as the formulas use it, read from the register file.
struct Calibration {
    double t1, t2, t3;
    double p1, p2, p3, p4, p5, p6, p7, p8, p9, p10;
    double h1, h2, h3, h4, h5, h6, h7;
    double range_error;
};

uint16_t le16(const SimulatedSensor &s, uint8_t lsb) {
    return static_cast<uint16_t>(s.reg(static_cast<uint8_t>(lsb + 1)) << 8 | s.reg(lsb));
}

double s16(const SimulatedSensor &s, uint8_t lsb) {
    return static_cast<int16_t>(le16(s, lsb));
}

double s8(const SimulatedSensor &s, uint8_t reg) {
    return static_cast<int8_t>(s.reg(reg));
}

Calibration calibration(const SimulatedSensor &s) {
    Calibration c{};
    c.t1 = le16(s, kParT1);
    c.t2 = s16(s, kParT2);
    c.t3 = s8(s, kParT3);
    c.p1 = le16(s, kParP1);
    c.p2 = s16(s, kParP2);
    c.p3 = s8(s, kParP3);
    c.p4 = s16(s, kParP4);
    c.p5 = s16(s, kParP5);
    c.p6 = s8(s, kParP6);
    c.p7 = s8(s, kParP7);
    c.p8 = s16(s, kParP8);
    c.p9 = s16(s, kParP9);
    c.p10 = s.reg(kParP10);
    c.h1 = s.reg(kParH1High) * 16 + (s.reg(kParH1H2Low) & 0x0F);
    c.h2 = s.reg(kParH2High) * 16 + (s.reg(kParH1H2Low) >> 4);
    c.h3 = s8(s, kParH3);
    c.h4 = s8(s, kParH4);
    c.h5 = s8(s, kParH5);
    c.h6 = s.reg(kParH6);
    c.h7 = s8(s, kParH7);
    c.range_error = static_cast<int8_t>(s.reg(kRangeErrorReg)) >> 4;
    return c;
}

double fine_temperature(const Calibration &c, double adc) {
    const double v1 = (adc / 16384.0 - c.t1 / 1024.0) * c.t2;
    const double d = adc / 131072.0 - c.t1 / 8192.0;
    return v1 + d * d * (c.t3 * 16.0);
}

double pressure_pa(const Calibration &c, double fine, double adc) {
    double v1 = fine / 2.0 - 64000.0;
    double v2 = v1 * v1 * (c.p6 / 131072.0);
    v2 += v1 * c.p5 * 2.0;
    v2 = v2 / 4.0 + c.p4 * 65536.0;
    v1 = ((c.p3 * v1 * v1) / 16384.0 + c.p2 * v1) / 524288.0;
    v1 = (1.0 + v1 / 32768.0) * c.p1;
    double p = 1048576.0 - adc;
    p = ((p - v2 / 4096.0) * 6250.0) / v1;
    const double v3 = (p / 256.0) * (p / 256.0) * (p / 256.0) * (c.p10 / 131072.0);
    return p + (c.p9 * p * p / 2147483648.0 + p * (c.p8 / 32768.0) + v3 + c.p7 * 128.0) / 16.0;
}

double humidity_pct(const Calibration &c, double fine, double adc) {
    const double t = fine / 5120.0;
    const double v1 = adc - (c.h1 * 16.0 + (c.h3 / 2.0) * t);
    const double v2 = v1 * ((c.h2 / 262144.0) * (1.0 + (c.h4 / 16384.0) * t + (c.h5 / 1048576.0) * t * t));
    return v2 + (c.h6 / 16384.0 + (c.h7 / 2097152.0) * t) * v2 * v2;
}

// The raw value in [0, top] whose value under f is nearest the target, for
// an f that rises (or falls, with rising false) with the raw value.
template <class F>
uint32_t search(uint32_t top, double target, bool rising, F f) {
    uint32_t lo = 0;
    uint32_t hi = top;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const bool below = rising ? f(mid) < target : f(mid) > target;
        if (below) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo > 0 && std::fabs(f(lo - 1) - target) <= std::fabs(f(lo) - target)) {
        --lo;
    }
    return lo;
}

// Gas: the low-range chip's resistance for a 10-bit reading in a range.
constexpr double kGasRangeFactor[16] = {1, 1, 1, 1, 1, 0.99, 1, 0.992, 1, 1, 0.998, 0.995, 1, 0.99, 1, 1};
constexpr double kGasRangeOhm[16] = {8000000.0, 4000000.0,   2000000.0,   1000000.0, 499500.4995, 248262.1648,
                                     125000.0,  63004.03226, 31281.28128, 15625.0,   7812.5,      3906.25,
                                     1953.125,  976.5625,    488.28125,   244.140625};

double gas_ohm(double range_error, unsigned range, double adc) {
    const double v1 = (1340.0 + 5.0 * range_error) * kGasRangeFactor[range];
    return v1 * kGasRangeOhm[range] / (adc - 512.0 + v1);
}

}  // namespace

void SimulatedSensor::set_conditions(const Conditions &target) {
    const Calibration c = calibration(*this);
    const double fine_target = target.temperature_c * 5120.0;
    const uint32_t adc_t =
        search((1u << 20) - 1, fine_target, true, [&](uint32_t a) { return fine_temperature(c, a); });
    const double fine = fine_temperature(c, adc_t);
    const uint32_t adc_p =
        search((1u << 20) - 1, target.pressure_pa, false, [&](uint32_t a) { return pressure_pa(c, fine, a); });
    const uint32_t adc_h =
        search(0xFFFF, target.humidity_pct, true, [&](uint32_t a) { return humidity_pct(c, fine, a); });
    // The lowest range whose readings reach the resistance, for the finest steps.
    unsigned range = 0;
    uint32_t adc_g = 0;
    for (; range < 16; ++range) {
        adc_g = search(1023, target.gas_ohm, false, [&](uint32_t a) { return gas_ohm(c.range_error, range, a); });
        if (adc_g < 1023 && adc_g > 0) {
            break;
        }
    }
    std::array<uint8_t, 15> block{};
    block[0] = kNewData;
    block[2] = static_cast<uint8_t>(adc_p >> 12);  // pressure, 20 bits
    block[3] = static_cast<uint8_t>(adc_p >> 4);
    block[4] = static_cast<uint8_t>(adc_p << 4);
    block[5] = static_cast<uint8_t>(adc_t >> 12);  // temperature, 20 bits
    block[6] = static_cast<uint8_t>(adc_t >> 4);
    block[7] = static_cast<uint8_t>(adc_t << 4);
    block[8] = static_cast<uint8_t>(adc_h >> 8);  // humidity, 16 bits
    block[9] = static_cast<uint8_t>(adc_h);
    block[13] = static_cast<uint8_t>(adc_g >> 2);  // gas, 10 bits, valid and stable, range
    block[14] = static_cast<uint8_t>((adc_g & 0x03) << 6 | kGasValidStable | (range & 0x0F));
    set_measurement(block);
}

}  // namespace bme680::sim
