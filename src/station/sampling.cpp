#include "bme680/station/sampling.hpp"

#include <algorithm>
#include <thread>

namespace bme680::station {

void SteadyClock::sleep_until(time_point when, const std::function<bool()> &stop) {
    // Short slices: a signal that arrives just before the sleep still ends it soon.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (!stop()) {
        const time_point t = now();
        if (t >= when) {
            return;
        }
        std::this_thread::sleep_for(std::min<duration>(when - t, kSlice));
    }
}

Clock::time_point next_start(Clock::time_point previous_start, Clock::duration period, Clock::time_point now) {
    return std::max(previous_start + period, now);
}

std::optional<Failure> run_fixed_rate(Clock &clock, const Schedule &schedule, const std::function<bool()> &stop,
                                      const std::function<std::optional<Failure>()> &sample) {
    Clock::time_point start = clock.now();
    for (uint64_t n = 0; (schedule.count == 0 || n < schedule.count) && !stop(); ++n) {
        if (n > 0) {
            start = next_start(start, schedule.period, clock.now());
            clock.sleep_until(start, stop);
            if (stop()) {
                break;
            }
        }
        if (auto f = sample()) {
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace bme680::station
