// The sampling loop: samples start at a fixed rate on a clock that tests
// can replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "bme680/station/failure.hpp"

namespace bme680::station {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    Clock() = default;
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;
    virtual ~Clock() = default;
    [[nodiscard]] virtual time_point now() const = 0;
    // Waits until `when` or until stop() turns true, whichever comes first.
    virtual void sleep_until(time_point when, const std::function<bool()> &stop) = 0;
};

// The monotonic clock. A wait is one sleep to its deadline, ended early by
// wake(): a sampler that sleeps a minute wakes once a minute, and a stop
// (a signal, another thread) still ends it at once.
class SteadyClock final : public Clock {
public:
    SteadyClock();
    ~SteadyClock() override;
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    // Returns at `when`, or when stop() is true on entry or after a wake().
    void sleep_until(time_point when, const std::function<bool()> &stop) override;
    // Ends the sleep in progress, or the next one if none is: set what stop()
    // reads first. Async-signal-safe (one write to an eventfd), so a signal
    // handler may call it.
    void wake() const noexcept;

private:
    int wake_fd_ = -1;  // an eventfd; -1 when none could be made: sleeps in 50 ms slices then
};

// When the next sample starts: one period after the previous start, without
// drift; a sample that ran past that is followed at once.
Clock::time_point next_start(Clock::time_point previous_start, Clock::duration period, Clock::time_point now);

struct Schedule {
    uint64_t count = 1;  // 0: until stop() turns true
    Clock::duration period{};
};

// Calls sample() on the schedule until the count is reached, stop() turns
// true or sample() fails; returns its failure.
std::optional<Failure> run_fixed_rate(Clock &clock, const Schedule &schedule, const std::function<bool()> &stop,
                                      const std::function<std::optional<Failure>()> &sample);

}  // namespace bme680::station
