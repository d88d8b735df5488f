// Every quantity of a sample, once, with its unit, its rounding and what
// each outlet calls it. The formats of `read` (text, CSV, JSON), the JSON
// API, /metrics, line protocol, MQTT state and Home Assistant discovery, the
// history, Python's as_dict and the replay reader walk this table: a new
// quantity is a row here and its computation in make_sample.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "bme680/station/sample.hpp"

namespace bme680::station {

// Where a quantity comes from, which decides where it can be absent.
enum class Source : unsigned char {
    Measured,    // read from the sensor
    Gas,         // read from the sensor, when the heater ran
    Derived,     // computed from the measured ones
    AirQuality,  // the estimate from the gas reading, written with its status
};

// A Prometheus gauge: the family, the factor from the sample's unit to the
// base unit Prometheus names (hPa to Pa), and its help text.
struct PrometheusGauge {
    const char *family = nullptr;  // nullptr: not exported
    double scale = 1;
    const char *help = "";
};

// A Home Assistant sensor entity. A device class says the figure measures
// that quantity (Home Assistant files it with the real sensors of it), so the
// estimates, conversions of the gas resistance, have none.
struct HomeAssistantEntity {
    const char *name = nullptr;          // nullptr: no entity
    const char *device_class = nullptr;  // nullptr: none
    const char *unit = nullptr;          // nullptr: none
    int display_decimals = 0;
    bool diagnostic = false;  // about the sensor, not the air
};

struct Field {
    const char *key;  // JSON key, CSV column, line-protocol field, history key
    std::optional<double> Sample::*value;
    const char *unit;  // the unit the key names, as text: "°C"
    int decimals;      // every format rounds to this; 0: a whole number (line protocol: an integer)
    Source source;
    bool optional_key;  // in `read`'s JSON and CSV only when asked for (altitude: with --sea-level)
    bool history;       // kept in the 24-hour history
    // `read`'s text line: the words before the value and after it;
    // nullptr: not on the line on its own.
    const char *text_before;
    const char *text_after;
    PrometheusGauge prometheus;
    HomeAssistantEntity home_assistant;

    [[nodiscard]] constexpr bool measured() const { return source == Source::Measured || source == Source::Gas; }
    [[nodiscard]] constexpr bool from_gas() const { return source == Source::Gas || source == Source::AirQuality; }
};

// In the order every format writes them. gas_valid and heat_stable follow
// gas_ohm, and the air-quality status (a word, not a number) follows the
// numbers.
inline constexpr Field kFields[] = {
    {"temperature_c",
     &Sample::temperature_c,
     "°C",
     2,
     Source::Measured,
     false,
     true,
     "  ",
     " °C",
     {"bme680_temperature_celsius", 1, "Temperature of the air, corrected for the board's offset."},
     {"Temperature", "temperature", "°C", 1}},
    {"pressure_hpa",
     &Sample::pressure_hpa,
     "hPa",
     2,
     Source::Measured,
     false,
     true,
     "  ",
     " hPa",
     {"bme680_pressure_pascals", 100, "Barometric pressure."},
     {"Pressure", "atmospheric_pressure", "hPa", 1}},
    {"humidity_pct",
     &Sample::humidity_pct,
     "%RH",
     3,
     Source::Measured,
     false,
     true,
     "  ",
     " %RH",
     {"bme680_humidity_ratio", 0.01, "Relative humidity, 0 to 1."},
     {"Humidity", "humidity", "%", 1}},
    {"gas_ohm",
     &Sample::gas_ohm,
     "ohm",
     0,
     Source::Gas,
     false,
     true,
     "  ",
     " ohm",
     {"bme680_gas_resistance_ohms", 1, "Resistance of the heated gas-sensing layer (valid, heater stable)."},
     {"Gas resistance", nullptr, "Ω", 0}},
    {"dew_point_c",
     &Sample::dew_point_c,
     "°C",
     2,
     Source::Derived,
     false,
     true,
     "  dew point ",
     " °C",
     {"bme680_dew_point_celsius", 1, "Dew point of the air."},
     {"Dew point", "temperature", "°C", 1}},
    {"altitude_m",
     &Sample::altitude_m,
     "m",
     1,
     Source::Derived,
     true,
     false,
     "  altitude ",
     " m",
     {"bme680_altitude_meters", 1, "Altitude from the pressure and the configured sea-level pressure."},
     {}},
    {"air_quality_index",
     &Sample::air_quality_index,
     "",
     0,
     Source::AirQuality,
     false,
     true,
     nullptr,  // with its band, status and confidence
     nullptr,
     {"bme680_air_quality_index", 1,
      "Air quality, 0 to 500: 100 is this sensor's clean-air baseline, higher is worse (see "
      "bme680_air_quality_status)."},
     {"Air quality index", "aqi", nullptr, 0}},
    {"air_quality_static_index",
     &Sample::air_quality_static_index,
     "",
     0,
     Source::AirQuality,
     false,
     false,
     "  static ",
     "",
     {"bme680_air_quality_static_index", 1,
      "Air quality, 0 to 500, against a clean-air reference fixed once clean air was confirmed and raised "
      "only by cleaner air confirmed later."},
     {"Air quality index (static)", "aqi", nullptr, 0}},
    {"air_quality_confidence",
     &Sample::air_quality_confidence,
     "",
     0,
     Source::AirQuality,
     false,
     false,
     nullptr,  // beside the index
     nullptr,
     {"bme680_air_quality_confidence", 1,
      "How far the air-quality reference is confirmed by clean air: 0 warming up, 1 unconfirmed, 2 "
      "confirmed, 3 confirmed on several days."},
     {"Air quality confidence", nullptr, nullptr, 0, true}},
    {"voc_equivalent_ppm",
     &Sample::voc_equivalent_ppm,
     "ppm",
     2,
     Source::AirQuality,
     false,
     false,
     "  VOC ~",
     " ppm",
     {"bme680_voc_equivalent_ppm", 1,
      "Estimate: VOC equivalent from the gas resistance's ratio to clean air (from confidence 2 on)."},
     {"VOC equivalent (estimate)", nullptr, "ppm", 2}},
    {"co2_equivalent_ppm",
     &Sample::co2_equivalent_ppm,
     "ppm",
     0,
     Source::AirQuality,
     false,
     false,
     "  CO2 ~",
     " ppm",
     {"bme680_co2_equivalent_ppm", 1, "Estimate: CO2 equivalent from the VOC equivalent (from confidence 2 on)."},
     {"CO2 equivalent (estimate)", nullptr, "ppm", 0}},
};

// The key of the air-quality status, after the numbers.
inline constexpr const char *kStatusKey = "air_quality_status";

// A value rounded to `decimals` as every format rounds it; nullopt when
// absent or not finite, which no format writes as a number.
std::optional<double> rounded(const std::optional<double> &value, int decimals);
// A field of a sample, rounded so.
std::optional<double> rounded(const Field &field, const Sample &sample);

// The fields the history keeps, in the table's order.
inline constexpr std::size_t kHistoryFields = [] {
    std::size_t n = 0;
    for (const Field &f : kFields) {
        n += f.history ? 1 : 0;
    }
    return n;
}();
inline constexpr std::array<const Field *, kHistoryFields> kHistory = [] {
    std::array<const Field *, kHistoryFields> out{};
    std::size_t n = 0;
    for (const Field &f : kFields) {
        if (f.history) {
            out[n++] = &f;
        }
    }
    return out;
}();

}  // namespace bme680::station
