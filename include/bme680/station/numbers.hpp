// Strict parsing of numeric option values: nothing empty, malformed, not
// finite or out of range gets through, and the message says which it was.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace bme680::station {

// Each returns an empty optional on success and the message otherwise,
// e.g. "--interval: 'abc' is not a number".
struct Limits {
    double min;
    double max;
    const char *unit = "";  // shown after the range, e.g. "s"
};

std::optional<std::string> parse_real(const std::string &option, const std::string &text, Limits limits, double &out);
std::optional<std::string> parse_integer(const std::string &option, const std::string &text, Limits limits,
                                         long long &out);
// An integer that must be one of `allowed`.
std::optional<std::string> parse_choice(const std::string &option, const std::string &text,
                                        std::initializer_list<unsigned> allowed, unsigned &out);
// An I2C address as i2c-tools users write it: 0x76 as hex, 118 as decimal;
// a leading zero without x (076) is refused as ambiguous. 0x08 to 0x77.
std::optional<std::string> parse_i2c_address(const std::string &option, const std::string &text, uint8_t &out);

}  // namespace bme680::station
