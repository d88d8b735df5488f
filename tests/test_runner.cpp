// The service's sampling on the station's schedule and clock: a fixed rate
// without drift, even when every wake-up comes late.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bme680/station/sampling.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"

namespace bme680::service {
namespace {

using std::chrono::milliseconds;

// Moves only when slept on, and then wakes `late` after the deadline, as a
// loaded machine does; after `sleeps` sleeps it says so and waits for the
// stop.
class LateClock final : public station::Clock {
public:
    LateClock(std::size_t sleeps, duration late) : sleeps_(sleeps), late_(late) {}
    [[nodiscard]] time_point now() const override {
        const std::lock_guard lock(mutex_);
        return t_;
    }
    void sleep_until(time_point when, const std::function<bool()> &stop) override {
        {
            const std::lock_guard lock(mutex_);
            if (deadlines_.size() < sleeps_) {
                deadlines_.push_back(std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count());
                t_ = std::max(t_, when) + late_;
                return;
            }
        }
        std::call_once(told_, [this] { done_.set_value(); });  // the sample after the last sleep is in
        while (!stop()) {
            std::this_thread::sleep_for(milliseconds{1});
        }
    }
    std::future<void> done() { return done_.get_future(); }
    std::vector<int64_t> deadlines() const {
        const std::lock_guard lock(mutex_);
        return deadlines_;
    }

private:
    std::size_t sleeps_;
    duration late_;
    mutable std::mutex mutex_;
    time_point t_{};
    std::vector<int64_t> deadlines_;
    std::promise<void> done_;
    std::once_flag told_;
};

std::vector<int64_t> service_deadlines(milliseconds period, milliseconds late, std::size_t sleeps) {
    LateClock clock(sleeps, late);
    SensorSpec spec;
    spec.name = "lab";
    spec.target.kind = station::SensorTarget::Kind::Simulated;
    SamplingPlan plan;
    plan.period = period;
    Store store({"lab"}, 16);
    BusRunner runner({spec}, plan, store, &clock);
    auto done = clock.done();
    runner.start();
    EXPECT_EQ(done.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    runner.stop();
    EXPECT_EQ(store.snapshot().at(0).samples_total, sleeps) << "a sample after every wait";
    return clock.deadlines();
}

TEST(ServiceSchedule, KeepsItsRateWhenEveryWakeUpIsLate) {
    // The first sample at once; then one a period from the first, not from
    // the late wake-up before it.
    EXPECT_EQ(service_deadlines(milliseconds{1000}, milliseconds{30}, 5),
              (std::vector<int64_t>{0, 1000, 2000, 3000, 4000}));
    // A wake-up later than a period: the next sample at once, then on again.
    EXPECT_EQ(service_deadlines(milliseconds{100}, milliseconds{150}, 4), (std::vector<int64_t>{0, 150, 300, 450}));
}

}  // namespace
}  // namespace bme680::service
