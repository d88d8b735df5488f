// Strict parsing of numeric option values: nothing empty, malformed, not
// finite or out of range gets through, and the message says which it was.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "bme680/station/failure.hpp"

namespace bme680::station {

struct Limits {
    double min;
    double max;
    const char *unit = "";  // shown after the range, e.g. "s"
};

// Each gives the value, or a usage failure (kUsage) whose message says what
// was wrong, e.g. "--interval: 'abc' is not a number".
Result<double> parse_real(const std::string &option, const std::string &text, Limits limits);
Result<long long> parse_integer(const std::string &option, const std::string &text, Limits limits);
// An integer that must be one of `allowed`.
Result<unsigned> parse_choice(const std::string &option, const std::string &text,
                              std::initializer_list<unsigned> allowed);
// An I2C address as i2c-tools users write it: 0x76 as hex, 118 as decimal;
// a leading zero without x (076) is refused as ambiguous. 0x08 to 0x77.
Result<uint8_t> parse_i2c_address(const std::string &option, const std::string &text);

}  // namespace bme680::station
