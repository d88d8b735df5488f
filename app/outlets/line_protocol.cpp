#include "outlets/line_protocol.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace bme680::outlets {

std::string escape_key(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == ',' || c == '=' || c == ' ' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string line_protocol(const std::string &sensor, const station::Sample &s, const std::string &host) {
    std::string fields;
    const auto add = [&fields](const char *key, const std::string &value) {
        fields.append(fields.empty() ? "" : ",").append(key).append("=").append(value);
    };
    const auto real = [&add](const char *key, const std::optional<double> &v, int decimals) {
        if (v && std::isfinite(*v)) {
            char text[48];
            std::snprintf(text, sizeof text, "%.*f", decimals, *v);
            add(key, text);
        }
    };
    real("temperature_c", s.temperature_c, 2);
    real("pressure_hpa", s.pressure_hpa, 2);
    real("humidity_pct", s.humidity_pct, 3);
    if (s.gas_ohm && std::isfinite(*s.gas_ohm)) {
        add("gas_ohm", std::to_string(std::llround(*s.gas_ohm)) + "i");  // a whole number of ohms
    }
    add("gas_valid", s.gas_valid ? "true" : "false");
    add("heat_stable", s.heat_stable ? "true" : "false");
    real("dew_point_c", s.dew_point_c, 2);
    real("altitude_m", s.altitude_m, 1);
    if (s.air_quality_index && s.air_quality_status) {
        add("air_quality_index", std::to_string(std::llround(*s.air_quality_index)) + "i");
        add("air_quality_status", std::string{"\""} + air_quality::status_name(*s.air_quality_status) + "\"");
        const auto whole = [&add](const char *key, const std::optional<double> &v) {
            if (v && std::isfinite(*v)) {
                add(key, std::to_string(std::llround(*v)) + "i");
            }
        };
        whole("air_quality_static_index", s.air_quality_static_index);
        whole("air_quality_confidence", s.air_quality_confidence);
        real("voc_equivalent_ppm", s.voc_equivalent_ppm, 2);
        whole("co2_equivalent_ppm", s.co2_equivalent_ppm);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.time.time_since_epoch()).count();
    const std::string tags = "sensor=" + escape_key(sensor) + (host.empty() ? "" : ",host=" + escape_key(host));
    return "bme680," + tags + " " + fields + " " + std::to_string(ns) + "\n";
}

}  // namespace bme680::outlets
