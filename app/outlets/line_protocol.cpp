/*
 * Turns one sample into one InfluxDB line by walking station::kFields, which sets the order, keys
 * and decimals of the fields, then joins them with the escaped tags and the timestamp.
 */
#include "outlets/line_protocol.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "bme680/station/fields.hpp"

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
    // The estimate's fields come with its status, and only with both.
    const bool estimate = s.air_quality_index && s.air_quality_status;
    for (const station::Field &f : station::kFields) {
        const std::optional<double> &v = s.*f.value;
        if (f.source == station::Source::AirQuality && !estimate) {
            continue;
        }
        // NaN and infinities are left out like absent values, since the protocol cannot write
        // them.
        if (v && std::isfinite(*v)) {
            if (f.decimals == 0) {
                add(f.key, std::to_string(std::llround(*v)) + "i");  // whole numbers as integers
            } else {
                char text[48];
                std::snprintf(text, sizeof text, "%.*f", f.decimals, *v);
                add(f.key, text);
            }
        }
        // Outside the test above, so both flags go out even when gas_ohm itself is absent.
        if (f.value == &station::Sample::gas_ohm) {
            add("gas_valid", s.gas_valid ? "true" : "false");
            add("heat_stable", s.heat_stable ? "true" : "false");
        } else if (f.value == &station::Sample::air_quality_index) {
            // The dereference relies on the skip at the top of the loop: the index's entry in
            // kFields must have the source AirQuality, or an empty status would be read.
            add(station::kStatusKey, std::string{"\""} + air_quality::status_name(*s.air_quality_status) + "\"");
        }
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.time.time_since_epoch()).count();
    const std::string tags = "sensor=" + escape_key(sensor) + (host.empty() ? "" : ",host=" + escape_key(host));
    return "bme680," + tags + " " + fields + " " + std::to_string(ns) + "\n";
}

}  // namespace bme680::outlets
