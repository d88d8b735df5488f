/*
 * Turns a raw measurement into a sample and works out the figures derived from it: corrected
 * temperature and humidity, dew point and altitude. make_sample() fills a value only when its
 * inputs are there. follow_ambient() and heater_warnings() deal with the heater's settings
 * instead.
 */
#include "bme680/station/sample.hpp"

#include <algorithm>
#include <cmath>

namespace bme680::station {
double saturation_vapour_hpa(double t_c) {
    return air_quality::saturation_vapour_hpa(t_c);
}

// Solves the Magnus formula backwards for the temperature at which the air would be saturated; at
// 100 %RH it gives t_c itself.
double dew_point_c(double t_c, double rh_pct) {
    // A reading of 0 %RH has no dew point; 0.01 %RH stands in for it.
    const double g =
        std::log(std::max(rh_pct, 0.01) / 100.0) + air_quality::kMagnusA * t_c / (air_quality::kMagnusB + t_c);
    return air_quality::kMagnusB * g / (air_quality::kMagnusA - g);
}

std::vector<std::string> heater_warnings(int target_c, int ms, std::string_view target, std::string_view duration) {
    std::vector<std::string> out;
    if (target_c < kHeaterMinC || target_c > kHeaterMaxC) {
        out.push_back(std::string{target} + " " + std::to_string(target_c) + " °C is outside the " +
                      std::to_string(kHeaterMinC) + " to " + std::to_string(kHeaterMaxC) +
                      " °C the driver heats to: the heater runs at " +
                      std::to_string(std::clamp(target_c, kHeaterMinC, kHeaterMaxC)) + " °C");
    }
    if (ms > kHeaterMaxMs) {
        out.push_back(std::string{duration} + " " + std::to_string(ms) + " ms is more than the " +
                      std::to_string(kHeaterMaxMs) + " ms the sensor heats for: it heats for " +
                      std::to_string(kHeaterMaxMs) + " ms");
    }
    return out;
}

// The international barometric formula: equal pressures give 0 m, and 900 hPa against 1013.25 hPa
// gives about 989 m.
double altitude_m(double pressure_hpa, double sea_level_hpa) {
    return 44330.0 * (1.0 - std::pow(pressure_hpa / sea_level_hpa, 1.0 / 5.255));
}

// The vapour in the air is the same at both temperatures, so the relative humidity scales with the
// ratio of the saturation pressures: cooler air than the sensor means a higher figure.
double humidity_at(double rh_pct, double sensor_c, double air_c) {
    return std::clamp(rh_pct * saturation_vapour_hpa(sensor_c) / saturation_vapour_hpa(air_c), 0.0, 100.0);
}

int64_t unix_ms(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void follow_ambient(Settings &settings, const Measurement &m) {
    // Changes under 1 °C are ignored: from 20, a reading of 20.9 changes nothing and 21.6 gives
    // 22. The clamp keeps the value within int8_t.
    if (m.temperature_c && std::abs(*m.temperature_c - settings.ambient_c) >= 1.0) {
        settings.ambient_c = static_cast<int8_t>(std::lround(std::clamp(*m.temperature_c, -40.0, 85.0)));
    }
}

Sample make_sample(const Measurement &m, std::chrono::system_clock::time_point time, const Corrections &c) {
    Sample s;
    s.time = time;
    s.gas_valid = m.gas_valid;
    s.heat_stable = m.heat_stable;
    s.gas_ohm = m.gas_ohm;
    if (m.pressure_pa) {
        s.pressure_hpa = *m.pressure_pa / 100.0;
    }
    if (m.temperature_c) {
        s.temperature_c = *m.temperature_c - c.temp_offset_c;
    }
    // Has to follow the temperature step, as s.temperature_c is read here. Without an offset the
    // humidity is passed on as measured.
    if (m.humidity_pct && m.temperature_c) {
        s.humidity_pct =
            c.temp_offset_c != 0.0 ? humidity_at(*m.humidity_pct, *m.temperature_c, *s.temperature_c) : *m.humidity_pct;
        s.dew_point_c = dew_point_c(*s.temperature_c, *s.humidity_pct);
    }
    if (s.pressure_hpa && c.sea_level_hpa) {
        s.altitude_m = altitude_m(*s.pressure_hpa, *c.sea_level_hpa);
    }
    return s;
}

}  // namespace bme680::station
