/*
 * Rounds optional readings to a field's number of decimals; an absent, infinite or NaN value comes
 * out as no value.
 */
#include "bme680/station/fields.hpp"

#include <cmath>

namespace bme680::station {

std::optional<double> rounded(const std::optional<double> &value, int decimals) {
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    if (decimals == 0) {
        return static_cast<double>(std::llround(*value));
    }
    // The powers a field rounds to, exact, without pow() at every value.
    static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // The table covers 0 to 9 decimals: 21.456 at 2 becomes 2145.6, rounds to 2146 and gives
    // 21.46.
    const double scale = decimals > 0 && decimals < 10 ? kScale[decimals] : std::pow(10.0, decimals);
    return std::round(*value * scale) / scale;
}

std::optional<double> rounded(const Field &field, const Sample &sample) {
    return rounded(sample.*field.value, field.decimals);
}

}  // namespace bme680::station
