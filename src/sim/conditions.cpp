// Physical conditions to raw readings: the driver's own compensations,
// inverted by search over the raw ranges, so that what the driver reads back
// is the condition as written wherever the readings can express it.
#include <cmath>
#include <cstdint>

#include "bme680/sim/simulated_sensor.hpp"
#include "internal.hpp"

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

// The calibration in the register file, unpacked by the simulated chip's
// own reading of the register layout.
uint16_t le16(const SimulatedSensor &s, uint8_t lsb) {
    return static_cast<uint16_t>(s.reg(static_cast<uint8_t>(lsb + 1)) << 8 | s.reg(lsb));
}

int16_t s16(const SimulatedSensor &s, uint8_t lsb) {
    return static_cast<int16_t>(le16(s, lsb));
}

int8_t s8(const SimulatedSensor &s, uint8_t reg) {
    return static_cast<int8_t>(s.reg(reg));
}

bme680_calibration calibration(const SimulatedSensor &s) {
    bme680_calibration c{};
    c.temp_c1 = le16(s, kParT1);
    c.temp_c2 = s16(s, kParT2);
    c.temp_c3 = s8(s, kParT3);
    c.pres_c1 = le16(s, kParP1);
    c.pres_c2 = s16(s, kParP2);
    c.pres_c3 = s8(s, kParP3);
    c.pres_c4 = s16(s, kParP4);
    c.pres_c5 = s16(s, kParP5);
    c.pres_c6 = s8(s, kParP6);
    c.pres_c7 = s8(s, kParP7);
    c.pres_c8 = s16(s, kParP8);
    c.pres_c9 = s16(s, kParP9);
    c.pres_c10 = s.reg(kParP10);
    c.hum_c1 = static_cast<uint16_t>(s.reg(kParH1High) * 16 + (s.reg(kParH1H2Low) & 0x0F));
    c.hum_c2 = static_cast<uint16_t>(s.reg(kParH2High) * 16 + (s.reg(kParH1H2Low) >> 4));
    c.hum_c3 = s8(s, kParH3);
    c.hum_c4 = s8(s, kParH4);
    c.hum_c5 = s8(s, kParH5);
    c.hum_c6 = s.reg(kParH6);
    c.hum_c7 = s8(s, kParH7);
    c.range_error = static_cast<int8_t>(s8(s, kRangeErrorReg) >> 4);  // the high nibble, signed
    return c;
}

// The first raw value in [lo, hi] for which `reached` holds (hi + 1 if
// none), for a `reached` that, once true, stays true as the raw value rises.
template <class P>
uint32_t first_reaching(uint32_t lo, uint32_t hi, P reached) {
    uint32_t end = hi + 1;
    while (lo < end) {
        const uint32_t mid = lo + (end - lo) / 2;
        if (reached(mid)) {
            end = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// The raw value in [0, top] whose reading under f is nearest the target,
// for a reading that rises with the raw value (or falls, with rising
// false). Where several raw values give that reading, the middle one: the
// conditions then sit in the middle of the step, not at its edge.
template <class F>
uint32_t nearest_raw(uint32_t top, double target, bool rising, F f) {
    const auto at_least = [&](double v) {  // "f has reached v" in the direction of travel
        return [&f, v, rising](uint32_t raw) { return rising ? f(raw) >= v : f(raw) <= v; };
    };
    uint32_t raw = first_reaching(0, top, at_least(target));
    if (raw > top || (raw > 0 && std::fabs(f(raw - 1) - target) <= std::fabs(f(raw) - target))) {
        --raw;
    }
    const double reading = f(raw);
    const uint32_t first = first_reaching(0, raw, at_least(reading));
    const auto beyond = [&](uint32_t r) { return rising ? f(r) > reading : f(r) < reading; };
    const uint32_t end = first_reaching(raw, top, beyond);
    return first + (end - 1 - first) / 2;
}

}  // namespace

std::pair<double, double> SimulatedSensor::gas_reach_ohm() const {
    bme680_device dev{};
    dev.calib = calibration(*this);
    // The resistance falls with the raw value and with the range.
    return {static_cast<double>(internal::calc_gas_resistance(1022, 15, &dev)),
            static_cast<double>(internal::calc_gas_resistance(1, 0, &dev))};
}

void SimulatedSensor::set_conditions(const Conditions &target) {
    bme680_device dev{};
    dev.calib = calibration(*this);
    const uint32_t adc_t = nearest_raw((1u << 20) - 1, target.temperature_c * 100.0, true, [&](uint32_t a) {
        return static_cast<double>(calc_temperature(static_cast<int32_t>(a), &dev));
    });
    calc_temperature(static_cast<int32_t>(adc_t), &dev);  // leaves fine_temp for the others
    const uint32_t adc_p = nearest_raw((1u << 20) - 1, target.pressure_pa, false,
                                       [&](uint32_t a) { return static_cast<double>(calc_pressure(a, &dev)); });
    const uint32_t adc_h = nearest_raw(0xFFFF, target.humidity_pct * 1000.0, true, [&](uint32_t a) {
        return static_cast<double>(internal::calc_humidity(static_cast<uint16_t>(a), &dev));
    });
    // The lowest range whose readings reach the resistance, for the finest steps.
    unsigned range = 0;
    uint32_t adc_g = 0;
    for (; range < 16; ++range) {
        adc_g = nearest_raw(1023, target.gas_ohm, false, [&](uint32_t a) {
            return static_cast<double>(
                internal::calc_gas_resistance(static_cast<uint16_t>(a), static_cast<uint8_t>(range), &dev));
        });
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
    const uint8_t flags = target.gas_valid ? kGasValidStable : 0;
    block[14] = static_cast<uint8_t>((adc_g & 0x03) << 6 | flags | (range & 0x0F));
    set_measurement(block);
}

}  // namespace bme680::sim
