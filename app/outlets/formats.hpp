// Output formats: each renders one sample as one line.
#pragma once

#include <chrono>
#include <string>

#include "bme680/station/sample.hpp"

namespace bme680::outlets {

enum class Format { Text, Json, Csv, Influx };

// The line before the first sample (CSV's column names), or empty.
std::string header_line(Format format, bool with_altitude);
// One sample as one line, newline included. Absent values are null in JSON,
// empty in CSV and left out of the text.
std::string sample_line(Format format, const station::Sample &s, bool with_altitude);

}  // namespace bme680::outlets
