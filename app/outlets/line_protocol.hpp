// InfluxDB line protocol: one sample as one line, measurement bme680, tag
// sensor, unit-named fields, nanosecond timestamps.
#pragma once

#include <string>

#include "bme680/station/sample.hpp"

namespace bme680::outlets {

// bme680,sensor=NAME[,host=HOST] temperature_c=26.67,...,gas_ohm=24527i,gas_valid=true,... NS\n
// Absent values are left out; names and keys are escaped as the protocol
// wants. The host tag keeps boards with the same sensor names apart.
std::string line_protocol(const std::string &sensor, const station::Sample &s, const std::string &host = "");

// A tag key, tag value or field key with commas, equals signs and spaces
// (and backslashes) escaped.
std::string escape_key(const std::string &text);

}  // namespace bme680::outlets
