// Output formats: each renders one sample as one line.
#pragma once

#include <chrono>
#include <string>

#include "derived.hpp"

namespace bme680::tool {

enum class Format { Text, Json, Csv, Influx };

// RFC 3339 in UTC with milliseconds: 2026-12-31T07:02:10.123Z.
std::string rfc3339_ms(std::chrono::system_clock::time_point time);

// The line before the first sample (CSV's column names), or empty.
std::string header_line(Format format, bool with_altitude);
// One sample as one line, newline included. Absent values are null in JSON,
// empty in CSV and left out of the text.
std::string sample_line(Format format, const Sample &s, bool with_altitude);

}  // namespace bme680::tool
