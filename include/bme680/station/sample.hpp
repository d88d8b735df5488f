// Figures derived from a measurement, and the one sample type that every
// output format renders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bme680/air_quality.hpp"
#include "bme680/sensor.hpp"

namespace bme680::station {

// Saturation vapour pressure over water, hPa (Magnus form, Sonntag's
// constants 6.112 hPa, 17.62, 243.12 degC; within 0.1 % from -45 to 60 degC).
double saturation_vapour_hpa(double t_c);
// Dew point in degC for a temperature and a relative humidity (Magnus form).
double dew_point_c(double t_c, double rh_pct);
// Altitude in m from the station and sea-level pressures (the international
// barometric formula of the standard atmosphere).
double altitude_m(double pressure_hpa, double sea_level_hpa);
// Relative humidity at air_c of air that read rh_pct at sensor_c: the same
// water vapour, scaled by the two saturation pressures; 0 to 100.
double humidity_at(double rh_pct, double sensor_c, double air_c);

// The heater as the driver and the sensor run it: the driver heats to 200
// to 400 degC, and the sensor holds the heat for at most 4032 ms; a setting
// beyond them runs at the nearest.
inline constexpr int kHeaterMinC = 200;
inline constexpr int kHeaterMaxC = 400;
inline constexpr int kHeaterMaxMs = 4032;

// The warnings for a heater beyond what the driver and the sensor run, one
// for each value that is; `target` and `duration` name the two values as the
// user gave them ("heater target", "heater_ms").
std::vector<std::string> heater_warnings(int target_c, int ms, std::string_view target, std::string_view duration);

// What the user asked to correct or add.
struct Corrections {
    double temp_offset_c = 0;  // the board warms the sensor by this much
    std::optional<double> sea_level_hpa;
};

// One sample with unit-named fields. Absent means not measured (skipped,
// invalid gas) and stays absent in every format, and so does every figure
// derived from it.
struct Sample {
    std::chrono::system_clock::time_point time;
    std::optional<double> temperature_c;
    std::optional<double> pressure_hpa;
    std::optional<double> humidity_pct;
    std::optional<double> gas_ohm;
    bool gas_valid = false;
    bool heat_stable = false;
    std::optional<double> dew_point_c;
    std::optional<double> altitude_m;
    // Present once the gas has been read: always a number, with how far to
    // trust it.
    std::optional<double> air_quality_index;
    std::optional<double> air_quality_static_index;  // once the burn-in is over
    std::optional<double> air_quality_confidence;    // 0 to 3, with the index
    std::optional<double> voc_equivalent_ppm;        // estimates, from confidence 2 on
    std::optional<double> co2_equivalent_ppm;
    std::optional<air_quality::Status> air_quality_status;
};

// The heater's ambient temperature follows the sensor's own reading, so that
// the heater reaches its target in a warm or a cold room; whole degrees, and
// only on a change of a degree or more, so that settings are rarely written.
void follow_ambient(Settings &settings, const Measurement &m);

// Milliseconds since the Unix epoch, as the history and the air-quality
// state keep times.
int64_t unix_ms(std::chrono::system_clock::time_point time);

Sample make_sample(const Measurement &m, std::chrono::system_clock::time_point time, const Corrections &c);

}  // namespace bme680::station
