// Sampling for the service: the sensors of one bus, one after another on a
// thread of their own, each at a fixed period, each retried with capped
// exponential back-off while it is down and set up again from scratch when
// it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/backoff.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/pipeline.hpp"
#include "bme680/station/sample.hpp"
#include "bme680/station/sampling.hpp"
#include "service/store.hpp"

namespace bme680::service {

// One configured sensor.
struct SensorSpec {
    std::string name;
    station::SensorTarget target;
};

// "NAME=i2c:BUS[:ADDRESS]", "NAME=spi:PATH" or "NAME=sim", or a usage
// failure that says what is wrong.
station::Result<SensorSpec> parse_sensor_spec(const std::string &text);

// What every sensor shares.
struct SamplingPlan {
    Settings settings;                 // gas as asked
    station::Corrections corrections;  // temperature offset, sea level
    std::chrono::milliseconds period{10000};
    unsigned gas_every = 1;  // gas on every Nth sample (1: every one)
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_max{60000};
    // The air-quality state file, "{sensor}" standing for the sensor's name;
    // empty: the baseline lives in memory only.
    std::string state_path;
    std::optional<double> aq_window_s;  // the state's own when none
    bool estimates = true;              // the VOC and CO2 equivalents (--no-estimates: none)
};

// The state file of one sensor.
std::string state_path_for(const std::string &pattern, const std::string &sensor);

// The kind of a failure, for bme680_errors_total{kind}.
std::string error_kind(const station::Failure &f);

// The sensors that share one bus, sampled by one thread on the station's
// schedule (station::next_start): each sensor at a fixed rate without drift,
// on `clock` (null: the monotonic clock), which tests replace.
class BusRunner {
public:
    BusRunner(std::vector<SensorSpec> sensors, const SamplingPlan &plan, Store &store, station::Clock *clock = nullptr);
    ~BusRunner();
    BusRunner(const BusRunner &) = delete;
    BusRunner &operator=(const BusRunner &) = delete;

    // Called on the sampling thread after each sample, good or failed, once
    // the store has it (set before start()).
    void on_sampled(std::function<void()> done) { on_sampled_ = std::move(done); }
    void start();
    // Whether the thread is not stuck: no sample or set-up has taken longer
    // than limit so far (a wedged bus, a driver that never returns).
    [[nodiscard]] bool alive(std::chrono::steady_clock::duration limit) const;
    // Asks the thread to end and waits for it; an in-flight sample finishes,
    // and each sensor's air-quality state is saved.
    void stop();

private:
    struct Sensor {
        SensorSpec spec;
        station::OpenSensor open;  // empty while down
        station::Clock::time_point due;
        station::Backoff backoff{std::chrono::milliseconds{1000}, std::chrono::milliseconds{60000}};  // the plan's
        uint64_t taken = 0;                             // samples attempted
        station::SamplePipeline pipeline{Settings{}};   // the plan's settings, corrections and gas rate
        std::optional<station::AirQualityTracker> air;  // with gas, once the sensor first started
        std::string air_error;                          // the last state-saving failure, reported once
    };

    void run();
    void sample(Sensor &s);
    std::optional<station::Failure> ensure_open(Sensor &s);
    void failed(Sensor &s, const station::Failure &f);
    void save_state(Sensor &s, bool force);

    std::vector<Sensor> sensors_;
    SamplingPlan plan_;
    Store &store_;
    std::unique_ptr<station::SteadyClock> own_clock_;  // when none was given
    station::Clock &clock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::function<void()> on_sampled_;
    // When the sample in progress began (steady nanoseconds), 0 between samples.
    std::atomic<int64_t> sampling_since_{0};
};

// Which sensors share a bus: the same I2C bus path, the same SPI device; each
// simulated sensor is a bus of its own.
std::vector<std::vector<SensorSpec>> group_by_bus(const std::vector<SensorSpec> &sensors);

}  // namespace bme680::service
