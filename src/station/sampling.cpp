#include "bme680/station/sampling.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace bme680::station {

SteadyClock::SteadyClock() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SteadyClock::~SteadyClock() {
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void SteadyClock::wake() const noexcept {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        // A full counter already wakes the sleeper: nothing to do on failure.
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

void SteadyClock::sleep_until(time_point when, const std::function<bool()> &stop) {
    // Without an eventfd, short slices: a stop that comes just before the
    // sleep still ends it soon.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (!stop()) {
        const time_point t = now();
        if (t >= when) {
            return;
        }
        duration left = when - t;
        if (wake_fd_ < 0) {
            left = std::min<duration>(left, kSlice);
        }
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(s.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - s).count())};
        pollfd wake{wake_fd_, POLLIN, 0};
        // One sleep to the deadline; a wake() (or a signal, EINTR) ends it early.
        if (::ppoll(&wake, wake_fd_ >= 0 ? 1 : 0, &timeout, nullptr) > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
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
