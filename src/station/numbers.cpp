/*
 * Turns option texts into numbers, or into a usage Failure that quotes the option and says what it
 * takes. The parsers share one order: empty text first, then from_chars, then a check that the
 * whole text was used, then the range. parse_choice builds on parse_integer, while the address
 * parser works out its base itself.
 */
#include "bme680/station/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace bme680::station {
namespace {

// Whole numbers go through %.0f because %g would show 1000000 as 1e+06; 0.5 still shows as 0.5.
std::string shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, v == std::floor(v) ? "%.0f" : "%g", v);
    return text;
}

std::string range_text(Limits limits) {
    std::string s = shown(limits.min) + " to " + shown(limits.max);
    if (limits.unit[0] != '\0') {
        s += std::string{" "} + limits.unit;
    }
    return s;
}

std::string quoted(const std::string &option, const std::string &text) {
    return option + ": '" + text + "'";
}

// The text without one leading '+', which from_chars does not take.
std::string_view unsigned_form(const std::string &text) {
    std::string_view v = text;
    // A lone "+" is left as it is, so that it fails as not a number.
    if (v.size() > 1 && v[0] == '+') {
        v.remove_prefix(1);
    }
    return v;
}

Failure usage(std::string message) {
    return Failure{kUsage, std::move(message)};
}

}  // namespace

Result<double> parse_real(const std::string &option, const std::string &text, Limits limits) {
    if (text.empty()) {
        return usage(option + ": an empty value; give a number from " + range_text(limits));
    }
    const std::string_view v = unsigned_form(text);
    double x = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec == std::errc::result_out_of_range) {
        return usage(quoted(option, text) + " is outside " + range_text(limits));
    }
    // from_chars stops without an error at the first character it cannot use: "12abc" gives 12,
    // and only the end pointer tells of the rest.
    if (ec != std::errc{} || end != v.data() + v.size()) {
        return usage(quoted(option, text) + " is not a number");
    }
    // from_chars also reads "inf" and "nan", and a NaN would pass the range check below, since
    // both comparisons with it are false.
    if (!std::isfinite(x)) {
        return usage(quoted(option, text) + " is not a finite number");
    }
    if (x < limits.min || x > limits.max) {
        return usage(quoted(option, text) + " is outside " + range_text(limits));
    }
    return x;
}

Result<long long> parse_integer(const std::string &option, const std::string &text, Limits limits) {
    if (text.empty()) {
        return usage(option + ": an empty value; give a whole number from " + range_text(limits));
    }
    const std::string_view v = unsigned_form(text);
    long long x = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec == std::errc::result_out_of_range) {
        return usage(quoted(option, text) + " is outside " + range_text(limits));
    }
    if (ec != std::errc{} || end != v.data() + v.size()) {
        return usage(quoted(option, text) + " is not a whole number");
    }
    // The limits are doubles, so the comparison is made in double; both ends are allowed values.
    if (static_cast<double>(x) < limits.min || static_cast<double>(x) > limits.max) {
        return usage(quoted(option, text) + " is outside " + range_text(limits));
    }
    return x;
}

Result<unsigned> parse_choice(const std::string &option, const std::string &text,
                              std::initializer_list<unsigned> allowed) {
    std::string list;
    for (const unsigned a : allowed) {
        list += (list.empty() ? "" : ", ") + std::to_string(a);
    }
    // These limits only bound the parse; the list decides what is allowed. A text that is no whole
    // number keeps parse_integer's own message, while an empty one gets the list.
    const auto x = parse_integer(option, text, {0, 1e9});
    if (!x) {
        return text.empty() ? usage(option + ": an empty value; give one of " + list) : x.failure();
    }
    for (const unsigned a : allowed) {
        if (static_cast<long long>(a) == x.value()) {
            return a;
        }
    }
    return usage(quoted(option, text) + " is not one of " + list);
}

// Takes hexadecimal with 0x or plain decimal, so "0x76" and "118" give the same address. A leading
// zero without the x is refused, as "076" could be meant either way.
Result<uint8_t> parse_i2c_address(const std::string &option, const std::string &text) {
    if (text.empty()) {
        return usage(option + ": an empty value; give an address from 0x08 to 0x77, or auto");
    }
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        return usage(quoted(option, text) + " is ambiguous: write 0x" + std::string{digits.substr(1)} +
                     " for hexadecimal or drop the leading zero for decimal");
    }
    unsigned long a = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a, base);
    if (ec == std::errc::result_out_of_range) {
        return usage(quoted(option, text) + " is outside 0x08 to 0x77");
    }
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return usage(quoted(option, text) + " is not an address (0x76, 118 or auto)");
    }
    // Checked before the cast: 374 is 0x176 and would be cut down to 0x76. The range leaves out
    // the 7-bit addresses that I2C reserves.
    if (a < 0x08 || a > 0x77) {
        return usage(quoted(option, text) + " is outside 0x08 to 0x77");
    }
    return static_cast<uint8_t>(a);
}

}  // namespace bme680::station
