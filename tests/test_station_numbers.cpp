// The station's strict numbers and the rounding every format shares, at
// the edges a user types and reads.
#include <gtest/gtest.h>

#include "bme680/station/fields.hpp"
#include "bme680/station/numbers.hpp"

namespace bme680::station {
namespace {

// A range's ends are inside it.
TEST(NumbersAtTheirEdges, RangeEndsAreAccepted) {
    for (const char *text : {"-40", "85"}) {
        const auto real = parse_real("--ambient", text, {-40, 85});
        ASSERT_TRUE(real) << text;
        EXPECT_EQ(real.value(), std::stod(text));
        const auto whole = parse_integer("--ambient", text, {-40, 85});
        ASSERT_TRUE(whole) << text;
        EXPECT_EQ(whole.value(), std::stoll(text));
    }
    EXPECT_FALSE(parse_real("--ambient", "85.0001", {-40, 85}));
    EXPECT_FALSE(parse_integer("--ambient", "86", {-40, 85}));
}

// A plus sign before a single digit, as before any other number.
TEST(NumbersAtTheirEdges, APlusSignBeforeOneDigit) {
    const auto real = parse_real("--interval", "+5", {0, 10});
    ASSERT_TRUE(real);
    EXPECT_EQ(real.value(), 5.0);
    const auto whole = parse_integer("--count", "+7", {0, 10});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.value(), 7);
    EXPECT_FALSE(parse_real("--interval", "+", {0, 10}));
}

// Halves round away from zero, at every number of decimals a field has.
TEST(FieldRounding, HalvesRoundUpAtEveryDecimals) {
    struct Case {
        double value;
        int decimals;
        double shown;
    };
    const Case cases[] = {{2.5, 0, 3.0},      {-2.5, 0, -3.0},      {12.26, 1, 12.3},   {1.006, 2, 1.01},
                          {26.666, 2, 26.67}, {49.6376, 3, 49.638}, {-1.006, 2, -1.01}, {101179.0, 0, 101179.0}};
    for (const Case &c : cases) {
        const auto r = rounded(c.value, c.decimals);
        ASSERT_TRUE(r.has_value());
        EXPECT_DOUBLE_EQ(*r, c.shown) << c.value << " to " << c.decimals;
    }
    EXPECT_FALSE(rounded(std::optional<double>{}, 2).has_value());
}

}  // namespace
}  // namespace bme680::station
