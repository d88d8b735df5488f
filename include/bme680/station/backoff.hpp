// How long to wait before trying again after failures in a row: the first
// wait, then twice the last, up to a ceiling; a success starts it afresh.
#pragma once

#include <algorithm>
#include <chrono>

namespace bme680::station {

class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling) : first_(first), ceiling_(ceiling) {}

    // The wait after one more failure.
    std::chrono::milliseconds next() {
        wait_ = wait_.count() == 0 ? first_ : std::min(wait_ * 2, ceiling_);
        return wait_;
    }
    void reset() { wait_ = std::chrono::milliseconds{0}; }
    // Whether failures are running: a failure came since the last reset.
    [[nodiscard]] bool failing() const { return wait_.count() != 0; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds ceiling_;
    std::chrono::milliseconds wait_{0};
};

}  // namespace bme680::station
