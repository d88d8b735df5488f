// How long to wait before trying again after failures in a row: the first
// wait, then twice the last, up to a ceiling; a success starts it afresh.
// With jitter, each wait is spread by up to that fraction either way (never
// past the ceiling), so that clients that lost one server together do not
// come back to it together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace bme680::station {

class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling, double jitter = 0)
        : first_(first), ceiling_(ceiling), jitter_(std::clamp(jitter, 0.0, 1.0)), random_(std::random_device{}()) {}

    // The wait after one more failure.
    std::chrono::milliseconds next() {
        nominal_ = nominal_.count() == 0 ? first_ : std::min(nominal_ * 2, ceiling_);
        if (jitter_ == 0) {
            return nominal_;
        }
        std::uniform_real_distribution<double> spread(1 - jitter_, 1 + jitter_);
        const auto wait = static_cast<int64_t>(static_cast<double>(nominal_.count()) * spread(random_));
        return std::min(std::chrono::milliseconds{std::max<int64_t>(wait, 1)}, ceiling_);
    }
    void reset() { nominal_ = std::chrono::milliseconds{0}; }
    // Whether failures are running: a failure came since the last reset.
    [[nodiscard]] bool failing() const { return nominal_.count() != 0; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds ceiling_;
    double jitter_;
    std::chrono::milliseconds nominal_{0};  // the wait before jitter
    std::minstd_rand random_;
};

}  // namespace bme680::station
