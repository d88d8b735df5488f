/*
 * Turns one sample into a line of text, JSON, CSV or line protocol, and writes JSON numbers
 * straight into a string. sample_line() picks the renderer; the text, JSON and CSV ones walk
 * kFields, so the table sets the order of the values. csv_line() and header_line() must apply the
 * same conditions in the same order, or the cells slip from under their names. The append
 * functions are the streaming counterpart of json_number() and keep to the layout of the JSON
 * library, so that both ways give the same text.
 */
#include "outlets/formats.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bme680/station/fields.hpp"
#include "bme680/station/time_format.hpp"
#include "outlets/line_protocol.hpp"

namespace bme680::outlets {

using namespace station;  // the sample, its fields and its quantities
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

// An optional field is left out only when it was not asked for and has no value. CSV goes by the
// flag alone, since its columns are fixed before any sample is seen.
bool shown(const Field &f, const Sample &s, bool with_altitude) {
    return !f.optional_key || with_altitude || (s.*f.value).has_value();
}

std::string csv_line(const Sample &s, bool with_altitude) {
    std::string out = rfc3339_ms(s.time);
    for (const Field &f : kFields) {
        if (!f.optional_key || with_altitude) {
            out.append(",").append(number(s.*f.value, f.decimals, ""));
        }
        // The two flags have no entry in kFields; they follow the gas resistance here, in
        // header_line() and in sample_json().
        if (f.value == &Sample::gas_ohm) {
            out.append(",").append(boolean(s.gas_valid)).append(",").append(boolean(s.heat_stable));
        }
    }
    return out + "," + status_text(s) + "\n";
}

// The estimate's part of the text line: the index with its band, status and
// confidence, then the other air-quality figures.
void text_air_quality(const Sample &s, std::string &out) {
    // Needs an index and a status: the index is dereferenced for its band without a check.
    // text_line() calls this only when both are there.
    out.append("  air quality ").append(number(s.air_quality_index, 0, ""));
    out.append(" (").append(air_quality::band_name(air_quality::band_of(*s.air_quality_index)));
    out.append(", ").append(status_text(s));
    if (s.air_quality_confidence && s.air_quality_status != air_quality::Status::WarmingUp) {
        out.append(", confidence ").append(number(s.air_quality_confidence, 0, ""));
    }
    out.append(")");
}

std::string text_line(const Sample &s, bool with_altitude) {
    std::string out = rfc3339_ms(s.time);
    // Without both the index and the status, every air-quality field is skipped, which also keeps
    // text_air_quality() from an empty optional.
    const bool estimate = s.air_quality_index && s.air_quality_status;
    for (const Field &f : kFields) {
        const std::optional<double> &v = s.*f.value;
        if (f.source == Source::AirQuality && !estimate) {
            continue;
        }
        if (f.value == &Sample::air_quality_index) {
            text_air_quality(s, out);
        } else if (f.value == &Sample::gas_ohm && !v) {
            // A missing gas value is spelled out, while other missing values just leave no trace
            // in the line.
            out += "  gas n/a";
        } else if (f.text_before != nullptr && (!f.optional_key || with_altitude) && v && std::isfinite(*v)) {
            out.append(f.text_before).append(number(v, f.decimals, "")).append(f.text_after);
        }
    }
    return out + "\n";
}

}  // namespace

nlohmann::ordered_json json_number(const std::optional<double> &value, int decimals) {
    const std::optional<double> v = rounded(value, decimals);
    if (!v) {
        return nullptr;
    }
    // As an integer the value is dumped as 45; left a double it would read 45.0.
    if (decimals == 0) {
        return static_cast<int64_t>(*v);
    }
    return *v;
}

void append_json_double(std::string &out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Most values: the shortest text is fixed with a point and fewer than
    // 16 digits before it, as the JSON library writes it too.
    char plain[32];
    // With no format given, to_chars picks the shorter of fixed and exponent form, so even a round
    // 100000 comes out as 1e+05 and takes the long way below.
    const char *plain_end = std::to_chars(plain, plain + sizeof plain, value).ptr;
    const auto *point = static_cast<const char *>(std::memchr(plain, '.', static_cast<std::size_t>(plain_end - plain)));
    const bool exponent_form = std::memchr(plain, 'e', static_cast<std::size_t>(plain_end - plain)) != nullptr;
    // Digits before the point, the sign not counted: -12.5 gives 2.
    const std::ptrdiff_t whole = (point != nullptr ? point : plain_end) - plain - (plain[0] == '-' ? 1 : 0);
    if (!exponent_form && whole <= 15) {
        out.append(plain, static_cast<std::size_t>(plain_end - plain));
        // A whole number gets its fraction here: 21 becomes 21.0 and stays a floating-point number
        // to a reader.
        if (point == nullptr) {
            out += ".0";
        }
        return;
    }
    // Else the shortest digits and the exponent, laid out as the JSON
    // library lays them out (fixed from 1e-4 to 1e15, else an exponent).
    char sci[32];
    const char *end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char *p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The shortest form of a double has at most 17 significant digits, so 20 places hold them all.
    char digits[20] = {};
    int k = 0;
    const char *e = p;
    for (; e < end && *e != 'e'; ++e) {
        if (*e != '.') {
            digits[k++] = *e;
        }
    }
    int exponent = 0;
    // from_chars takes a minus but no plus, so a plus is stepped over first.
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    while (k > 1 && digits[k - 1] == '0') {
        --k;
    }
    const int n = exponent + 1;  // where the point goes, from the first digit
    // Whole numbers, filled up with zeros: 1e+05 has k = 1 and n = 6, so five zeros follow the 1
    // and the text is 100000.0.
    if (k <= n && n <= 15) {
        out.append(digits, static_cast<std::size_t>(k)).append(static_cast<std::size_t>(n - k), '0').append(".0");
    } else if (0 < n && n <= 15) {
        // The point falls among the digits: n of them go before it and the other k - n after it.
        out.append(digits, static_cast<std::size_t>(n)).append(".").append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-4 < n && n <= 0) {
        // Small values: 1e-04 has n = -3, so three zeros follow the point and the text is 0.0001.
        // With 1e-05, n is -4 and the exponent form below is used.
        out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits, static_cast<std::size_t>(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out.append(".").append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        char exp[16];
        const int m = n - 1;
        // At least two exponent digits, with the sign always written: 1234567890123456 has n = 16
        // and ends in e+15.
        std::snprintf(exp, sizeof exp, "e%c%02d", m < 0 ? '-' : '+', m < 0 ? -m : m);
        out += exp;
    }
}

void append_json_number(std::string &out, const std::optional<double> &value, int decimals) {
    const std::optional<double> v = rounded(value, decimals);
    if (!v) {
        out += "null";
        return;
    }
    if (decimals == 0) {
        // An int64_t needs at most 20 characters, 19 digits and a sign, so to_chars cannot run out
        // of room.
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, static_cast<int64_t>(*v)).ptr);
        return;
    }
    append_json_double(out, *v);
}

nlohmann::ordered_json sample_json(const Sample &s, bool with_altitude) {
    nlohmann::ordered_json j;
    j["time"] = rfc3339_ms(s.time);
    for (const Field &f : kFields) {
        if (!shown(f, s, with_altitude)) {
            continue;
        }
        j[f.key] = json_number(s.*f.value, f.decimals);
        if (f.value == &Sample::gas_ohm) {
            j["gas_valid"] = s.gas_valid;
            j["heat_stable"] = s.heat_stable;
        }
    }
    // Both branches are wrapped as JSON because a conditional expression needs one common type.
    j[kStatusKey] = s.air_quality_status ? nlohmann::ordered_json(air_quality::status_name(*s.air_quality_status))
                                         : nlohmann::ordered_json(nullptr);
    return j;
}

std::string header_line(Format format, bool with_altitude) {
    if (format != Format::Csv) {
        return {};
    }
    std::string out = "time";
    for (const Field &f : kFields) {
        if (!f.optional_key || with_altitude) {
            out.append(",").append(f.key);
        }
        // Kept outside the test for optional fields, just as in csv_line(), so the flags' columns
        // do not depend on the altitude.
        if (f.value == &Sample::gas_ohm) {
            out += ",gas_valid,heat_stable";
        }
    }
    return out + "," + kStatusKey + "\n";
}

std::string sample_line(Format format, const Sample &s, bool with_altitude) {
    switch (format) {
        case Format::Json:
            return sample_json(s, with_altitude).dump() + "\n";
        case Format::Csv:
            return csv_line(s, with_altitude);
        case Format::Influx:
            // No sensor name reaches this function, so the line is tagged with a fixed one; the
            // altitude flag has no effect on this format.
            return outlets::line_protocol("default", s);
        case Format::Text:
            break;
    }
    return text_line(s, with_altitude);
}

}  // namespace bme680::outlets
