#include "outlets/formats.hpp"

#include "bme680/station/time_format.hpp"
#include "outlets/line_protocol.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace bme680::outlets {

using namespace station;  // the sample and its quantities
namespace {

// Fixed-point text of a value; `absent` for a value that is missing or not
// finite, so that no format ever carries "nan" or "inf".
std::string number(const std::optional<double> &v, int decimals, const char *absent) {
    if (!v || !std::isfinite(*v)) {
        return absent;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

// The status word, or empty when there is no estimate.
std::string status_text(const Sample &s) {
    return s.air_quality_status ? air_quality::status_name(*s.air_quality_status) : "";
}

const char *boolean(bool b) {
    return b ? "true" : "false";
}

struct Column {
    const char *key;
    const std::optional<double> Sample::*value;
    int decimals;
};

constexpr Column kColumns[] = {
    {"temperature_c", &Sample::temperature_c, 2},
    {"pressure_hpa", &Sample::pressure_hpa, 2},
    {"humidity_pct", &Sample::humidity_pct, 3},
    {"gas_ohm", &Sample::gas_ohm, 0},
    {"dew_point_c", &Sample::dew_point_c, 2},
    {"altitude_m", &Sample::altitude_m, 1},
    {"air_quality_index", &Sample::air_quality_index, 0},
    {"air_quality_static_index", &Sample::air_quality_static_index, 0},
    {"air_quality_confidence", &Sample::air_quality_confidence, 0},
    {"voc_equivalent_ppm", &Sample::voc_equivalent_ppm, 2},
    {"co2_equivalent_ppm", &Sample::co2_equivalent_ppm, 0},
};

bool shown(const Column &c, bool with_altitude) {
    return with_altitude || c.value != &Sample::altitude_m;
}

std::string json_line(const Sample &s, bool with_altitude) {
    std::string out = "{\"time\":\"" + rfc3339_ms(s.time) + "\"";
    for (const Column &c : kColumns) {
        if (!shown(c, with_altitude)) {
            continue;
        }
        out.append(",\"").append(c.key).append("\":").append(number(s.*c.value, c.decimals, "null"));
        if (c.value == &Sample::gas_ohm) {
            out.append(",\"gas_valid\":").append(boolean(s.gas_valid));
            out.append(",\"heat_stable\":").append(boolean(s.heat_stable));
        }
    }
    const std::string status = status_text(s);
    out.append(",\"air_quality_status\":").append(status.empty() ? "null" : "\"" + status + "\"");
    return out + "}\n";
}

std::string csv_line(const Sample &s, bool with_altitude) {
    std::string out = rfc3339_ms(s.time);
    for (const Column &c : kColumns) {
        if (!shown(c, with_altitude)) {
            continue;
        }
        out.append(",").append(number(s.*c.value, c.decimals, ""));
        if (c.value == &Sample::gas_ohm) {
            out.append(",").append(boolean(s.gas_valid)).append(",").append(boolean(s.heat_stable));
        }
    }
    return out + "," + status_text(s) + "\n";
}

std::string text_line(const Sample &s, bool with_altitude) {
    std::string out = rfc3339_ms(s.time);
    const auto add = [&out](const std::optional<double> &v, int decimals, const char *before, const char *unit) {
        if (v && std::isfinite(*v)) {
            out.append(before).append(number(v, decimals, "")).append(unit);
        }
    };
    add(s.temperature_c, 2, "  ", " °C");
    add(s.pressure_hpa, 2, "  ", " hPa");
    add(s.humidity_pct, 3, "  ", " %RH");
    if (s.gas_ohm) {
        add(s.gas_ohm, 0, "  ", " ohm");
    } else {
        out += "  gas n/a";
    }
    add(s.dew_point_c, 2, "  dew point ", " °C");
    if (with_altitude) {
        add(s.altitude_m, 1, "  altitude ", " m");
    }
    if (s.air_quality_index && s.air_quality_status) {
        add(s.air_quality_index, 0, "  air quality ", "");
        out.append(" (").append(air_quality::band_name(air_quality::band_of(*s.air_quality_index)));
        out.append(", ").append(status_text(s));
        if (s.air_quality_confidence && s.air_quality_status != air_quality::Status::WarmingUp) {
            out.append(", confidence ").append(number(s.air_quality_confidence, 0, ""));
        }
        out.append(")");
        add(s.air_quality_static_index, 0, "  static ", "");
        add(s.voc_equivalent_ppm, 2, "  VOC ~", " ppm");
        add(s.co2_equivalent_ppm, 0, "  CO2 ~", " ppm");
    }
    return out + "\n";
}

}  // namespace

std::string header_line(Format format, bool with_altitude) {
    if (format != Format::Csv) {
        return {};
    }
    std::string out = "time";
    for (const Column &c : kColumns) {
        if (shown(c, with_altitude)) {
            out += ",";
            out += c.key;
            if (c.value == &Sample::gas_ohm) {
                out += ",gas_valid,heat_stable";
            }
        }
    }
    return out + ",air_quality_status\n";
}

std::string sample_line(Format format, const Sample &s, bool with_altitude) {
    switch (format) {
        case Format::Json:
            return json_line(s, with_altitude);
        case Format::Csv:
            return csv_line(s, with_altitude);
        case Format::Influx:
            return outlets::line_protocol("default", s);
        case Format::Text:
            break;
    }
    return text_line(s, with_altitude);
}

}  // namespace bme680::outlets
