// Output formats: each renders one sample as one line, walking the field
// table.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "bme680/station/sample.hpp"

namespace bme680::outlets {

enum class Format { Text, Json, Csv, Influx };

// The line before the first sample (CSV's column names), or empty.
std::string header_line(Format format, bool with_altitude);
// One sample as one line, newline included. Absent values are null in JSON,
// empty in CSV and left out of the text.
std::string sample_line(Format format, const station::Sample &s, bool with_altitude);

// One sample as JSON, the keys in the table's order: absent values null, an
// optional key (altitude_m) there when asked for or when it has a value.
// `read --format json`, the JSON API and MQTT's state all write this.
nlohmann::ordered_json sample_json(const station::Sample &s, bool with_altitude = false);

// A value as those write it: rounded to `decimals`, a whole number without a
// fraction, null when absent or not finite.
nlohmann::ordered_json json_number(const std::optional<double> &value, int decimals);
// The same written straight into `out`, as its dump() writes it (answers
// streamed row by row build no document).
void append_json_number(std::string &out, const std::optional<double> &value, int decimals);
// A double as a JSON document writes it: the shortest text that reads back
// the same, ".0" on a whole number, an exponent outside 1e-4..1e15.
void append_json_double(std::string &out, double value);

}  // namespace bme680::outlets
