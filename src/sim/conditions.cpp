// Physical conditions to raw readings: the driver's own compensations,
// inverted by search over the raw ranges, so that what the driver reads back
// is the condition as written wherever the readings can express it.
#include <cmath>
#include <cstdint>

#include "bme680/sim/simulated_sensor.hpp"
#include "internal.hpp"

namespace bme680::sim {
namespace {

using namespace bme680::regs;
constexpr uint8_t kGasValidStable = GAS_R_LSB_GAS_VALID.mask | GAS_R_LSB_HEAT_STABLE.mask;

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
    c.temp_c1 = le16(s, PAR_T1);
    c.temp_c2 = s16(s, PAR_T2);
    c.temp_c3 = s8(s, PAR_T3);
    c.pres_c1 = le16(s, PAR_P1);
    c.pres_c2 = s16(s, PAR_P2);
    c.pres_c3 = s8(s, PAR_P3);
    c.pres_c4 = s16(s, PAR_P4);
    c.pres_c5 = s16(s, PAR_P5);
    c.pres_c6 = s8(s, PAR_P6);
    c.pres_c7 = s8(s, PAR_P7);
    c.pres_c8 = s16(s, PAR_P8);
    c.pres_c9 = s16(s, PAR_P9);
    c.pres_c10 = s.reg(PAR_P10);
    c.hum_c1 = static_cast<uint16_t>(s.reg(PAR_H1_MSB) * 16 + field_get(PAR_H1_LSB, s.reg(PAR_H1_H2_LSB)));
    c.hum_c2 = static_cast<uint16_t>(s.reg(PAR_H2_MSB) * 16 + field_get(PAR_H2_LSB, s.reg(PAR_H1_H2_LSB)));
    c.hum_c3 = s8(s, PAR_H3);
    c.hum_c4 = s8(s, PAR_H4);
    c.hum_c5 = s8(s, PAR_H5);
    c.hum_c6 = s.reg(PAR_H6);
    c.hum_c7 = s8(s, PAR_H7);
    c.range_error = static_cast<int8_t>(s8(s, RANGE_ERROR) >> RANGE_ERROR_VALUE.shift);  // the high nibble, signed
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
    std::array<uint8_t, FIELD_DATA_LEN> block{};
    const auto at = [&block](unsigned reg) -> uint8_t & { return block[reg - FIELD_DATA]; };
    const auto put20 = [&at](uint8_t msb, uint32_t raw) {  // msb, lsb, then the xlsb's high nibble
        at(msb) = static_cast<uint8_t>(raw >> 12);
        at(msb + 1u) = static_cast<uint8_t>(raw >> 4);
        at(msb + 2u) = field_prep(XLSB_VALUE, raw & 0x0F);
    };
    at(FIELD_DATA) = FIELD0_NEW_DATA.mask;
    put20(PRESS_MSB, adc_p);
    put20(TEMP_MSB, adc_t);
    at(HUM_MSB) = static_cast<uint8_t>(adc_h >> 8);  // humidity, 16 bits
    at(HUM_MSB + 1u) = static_cast<uint8_t>(adc_h);
    // Gas: 10 bits, valid and stable, range.
    at(GAS_R_MSB) = static_cast<uint8_t>(adc_g >> 2);
    const uint8_t flags = target.gas_valid ? kGasValidStable : 0;
    at(GAS_R_LSB) =
        static_cast<uint8_t>(field_prep(GAS_R_LSB_VALUE, adc_g & 0x03) | flags | field_prep(GAS_R_LSB_RANGE, range));
    set_measurement(block);
}

}  // namespace bme680::sim
