// What the service knows about its sensors: the latest sample, whether the
// sensor is up, counters, and a bounded ring of past samples, behind one
// lock so that outlets read while sampling writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "derived.hpp"

namespace bme680::service {

using tool::Sample;
using Clock = std::chrono::system_clock;

// A past sample as the history keeps it: 40 bytes.
struct HistoryPoint {
    int64_t time_ms = 0;
    float temperature_c = 0, pressure_hpa = 0, humidity_pct = 0, gas_ohm = 0, dew_point_c = 0, air_quality_index = 0;
    uint8_t present = 0;  // one bit per field above, in that order
};

// A fixed-capacity ring; the oldest point goes first.
class History {
public:
    explicit History(std::size_t capacity) : points_(capacity) {}
    void add(const Sample &s);
    // Points no older than `since`, oldest first.
    [[nodiscard]] std::vector<HistoryPoint> since(Clock::time_point since) const;
    [[nodiscard]] std::size_t capacity() const { return points_.size(); }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    std::vector<HistoryPoint> points_;
    std::size_t next_ = 0;
    std::size_t size_ = 0;
};

// The kinds a failed sample or set-up is counted by: every one is there,
// at 0, from the start, so that alerts on a rate see the series before
// the first failure.
inline constexpr const char *kErrorKinds[] = {"no_device", "wrong_chip", "no_data", "permission", "io", "other"};

// Everything outlets show about one sensor.
struct SensorState {
    std::string name;
    std::string bus;      // "/dev/i2c-1", "/dev/spidev0.0", "simulated sensor"
    std::string address;  // "0x76", or empty on SPI
    bool up = false;
    std::optional<Sample> latest;                // the last good sample
    std::optional<Clock::time_point> gas_time;   // when the gas value in `latest` was measured
    std::optional<Clock::time_point> last_good;  // time of the last good sample
    uint64_t samples_total = 0;
    std::map<std::string, uint64_t> errors;  // by kind
    std::string last_error;
};

class Store {
public:
    // One entry per sensor, in the configured order; history_points bounds
    // each sensor's ring.
    Store(const std::vector<std::string> &names, std::size_t history_points);

    void set_location(const std::string &name, const std::string &bus, const std::string &address);
    // A good sample; with carried_gas the gas value is an earlier one
    // (measured at gas_time) carried over a sample taken without heating.
    void sample_ok(const std::string &name, const Sample &s, Clock::time_point gas_time);
    void sample_failed(const std::string &name, const std::string &kind, const std::string &message);

    // Called with every good sample, on the sampling thread, after the store
    // took it; it must not block (publishers queue and return).
    void on_sample(std::function<void(const std::string &, const Sample &)> observer) {
        observer_ = std::move(observer);
    }

    [[nodiscard]] std::vector<SensorState> snapshot() const;
    // Each sensor's history for the last `seconds`, in the configured order.
    [[nodiscard]] std::vector<std::pair<std::string, std::vector<HistoryPoint>>> history(double seconds) const;

private:
    SensorState *find(const std::string &name);

    mutable std::mutex mutex_;
    std::function<void(const std::string &, const Sample &)> observer_;
    std::vector<SensorState> sensors_;
    std::vector<History> history_;
};

// Points a ring needs to hold `seconds` at one sample every `interval`
// seconds, within [minimum, maximum].
std::size_t history_points_for(double seconds, double interval, std::size_t minimum, std::size_t maximum);

}  // namespace bme680::service
