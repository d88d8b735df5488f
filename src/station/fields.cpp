#include "bme680/station/fields.hpp"

#include <cmath>

namespace bme680::station {

std::optional<double> rounded(const Field &field, const Sample &sample) {
    const std::optional<double> &v = sample.*field.value;
    if (!v || !std::isfinite(*v)) {
        return std::nullopt;
    }
    if (field.decimals == 0) {
        return static_cast<double>(std::llround(*v));
    }
    const double scale = std::pow(10.0, field.decimals);
    return std::round(*v * scale) / scale;
}

}  // namespace bme680::station
