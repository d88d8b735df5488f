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
    const double scale = std::pow(10.0, decimals);
    return std::round(*value * scale) / scale;
}

std::optional<double> rounded(const Field &field, const Sample &sample) {
    return rounded(sample.*field.value, field.decimals);
}

}  // namespace bme680::station
