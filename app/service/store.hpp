// What the service knows about its sensors: the latest sample, whether the
// sensor is up, counters, and a bounded ring of past samples, behind one
// lock so that outlets read while sampling writes. The history files are
// written by a thread of their own, outside that lock: a slow or full disk
// never holds up /metrics or the API.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/fields.hpp"
#include "bme680/station/sample.hpp"

namespace bme680::service {

class HistoryFile;
using station::Sample;
using Clock = std::chrono::system_clock;

// The quantities the history keeps: the field table's, in its order.
using station::kHistory;
using station::kHistoryFields;
static_assert(kHistoryFields <= 8, "a point marks what it holds in one byte");

// A past sample as the history keeps it: 40 bytes.
struct HistoryPoint {
    int64_t time_ms = 0;
    std::array<float, kHistoryFields> values{};
    uint8_t present = 0;  // one bit per field, in kHistory's order
};

// Several samples summed up: the lowest, the highest and the mean of each
// field, so that a spike is never averaged away.
struct HistoryBucket {
    int64_t time_ms = 0;  // the start of the bucket
    std::array<float, kHistoryFields> min{}, max{}, mean{};
    std::array<uint32_t, kHistoryFields> count{};
    uint8_t present = 0;

    void add(const HistoryPoint &p);
    void add(const HistoryBucket &b);
    // The means, as a point at the bucket's start.
    [[nodiscard]] HistoryPoint mean_point() const;
};

// A ring that grows with the points up to its capacity, then drops the
// oldest.
template <typename Point>
class Ring {
public:
    explicit Ring(std::size_t capacity) : capacity_(capacity) {}
    void push(const Point &p) {
        if (points_.size() < capacity_) {
            points_.push_back(p);
        } else if (capacity_ > 0) {
            points_[next_] = p;
            next_ = (next_ + 1) % capacity_;
        }
    }
    // Oldest first.
    template <typename F>
    void each(F &&f) const {
        for (std::size_t i = 0; i < points_.size(); ++i) {
            f(points_[(next_ + i) % points_.size()]);
        }
    }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] std::size_t size() const { return points_.size(); }
    // The i-th oldest; i < size().
    [[nodiscard]] const Point &at(std::size_t i) const { return points_[(next_ + i) % points_.size()]; }
    [[nodiscard]] bool full() const { return points_.size() == capacity_; }
    [[nodiscard]] const Point *oldest() const { return points_.empty() ? nullptr : &points_[next_ % points_.size()]; }
    [[nodiscard]] const Point *newest() const {
        return points_.empty() ? nullptr : &points_[(next_ + points_.size() - 1) % points_.size()];
    }

private:
    std::size_t capacity_;
    std::size_t next_ = 0;
    std::vector<Point> points_;
};

// Where a request's buckets really start and how wide each is.
struct BucketSpan {
    int64_t from_ms = 0;
    int64_t width_ms = 0;
};

// What one sensor's ring of every sample holds now.
struct HistoryWindow {
    int64_t oldest_ms = 0;  // 0 when empty
    int64_t newest_ms = 0;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// One sensor's past: every sample for a day or so, and a bucket a minute
// for a week.
class History {
public:
    static constexpr int64_t kMinuteMs = 60000;
    static constexpr std::size_t kMinutes = 7 * 24 * 60;

    explicit History(std::size_t capacity) : points_(capacity), minutes_(kMinutes) {}
    // Takes the sample in; the point it kept, none when the sample is not
    // later than the newest (a clock set back behind it): the history stays
    // in time order.
    std::optional<HistoryPoint> add(const Sample &s);
    // A point as kept earlier (read back from the history file); one not
    // later than the last is left out (false).
    bool add(const HistoryPoint &p);
    // Points no older than `since`, oldest first.
    [[nodiscard]] std::vector<HistoryPoint> since(Clock::time_point since) const;
    // The span from `since` to `until` in `buckets` equal buckets (empty ones
    // left out), from every sample where they reach back that far, else
    // from the minutes.
    [[nodiscard]] std::vector<HistoryBucket> buckets(Clock::time_point since, Clock::time_point until,
                                                     std::size_t buckets, BucketSpan *span = nullptr) const;
    // Up to `max` points later than `after_ms` and not later than
    // `until_ms`, oldest first, into `out`; how many. A binary search: a
    // reader walks the ring a piece at a time without copying it whole.
    std::size_t copy_after(int64_t after_ms, int64_t until_ms, HistoryPoint *out, std::size_t max) const;
    [[nodiscard]] HistoryWindow window() const;
    [[nodiscard]] std::size_t capacity() const { return points_.capacity(); }
    [[nodiscard]] std::size_t size() const { return points_.size(); }

private:
    Ring<HistoryPoint> points_;
    Ring<HistoryBucket> minutes_;
    std::optional<HistoryBucket> minute_;  // the minute being summed up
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
    // Samples left out of the history, dated before its newest (a clock set
    // back); while it is so, history_behind.
    uint64_t history_left_out = 0;
    bool history_behind = false;
    std::map<std::string, uint64_t> errors;  // by kind
    std::string last_error;
};

class Store {
public:
    // One entry per sensor, in the configured order; history_points bounds
    // each sensor's ring.
    Store(const std::vector<std::string> &names, std::size_t history_points);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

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

    // Keeps the sensor's history in this file from now on, taking in the
    // points it held; each good sample is appended by the writing thread. A
    // failed append (a full disk) is told once, on standard error, and tried
    // again with back-off while the points wait in memory (the oldest
    // dropped past kPendingMax); the sampling goes on.
    void keep_history(const std::string &name, std::unique_ptr<HistoryFile> file,
                      const std::vector<HistoryPoint> &points);
    // Writes what waits (one more try) and ends the writing thread, waiting
    // for it at most `within`; the files stay open. False when the thread
    // still writes (a stalled disk): then the store must not be destroyed
    // before the process ends. Called at a stop, and by the destructor.
    bool close_history(std::chrono::milliseconds within = std::chrono::milliseconds::max());
    // Appends that failed, and points dropped while waiting, per sensor.
    [[nodiscard]] uint64_t history_write_failures(const std::string &name) const;
    [[nodiscard]] uint64_t history_dropped(const std::string &name) const;
    // Points waiting for their file.
    [[nodiscard]] std::size_t history_pending(const std::string &name) const;

    // Points a sensor's file may have waiting before the oldest are dropped:
    // 2.6 MB, a week at the default period.
    static constexpr std::size_t kPendingMax = std::size_t{1} << 16;

    [[nodiscard]] std::vector<SensorState> snapshot() const;
    // Each sensor's history for the last `seconds`, in the configured order.
    [[nodiscard]] std::vector<std::pair<std::string, std::vector<HistoryPoint>>> history(double seconds) const;
    // The same in about `points` buckets each.
    [[nodiscard]] std::vector<std::pair<std::string, std::vector<HistoryBucket>>> history(double seconds,
                                                                                          std::size_t points) const;

    // One sensor's history by its index, a piece at a time (for answers
    // streamed as the client reads them).
    [[nodiscard]] std::size_t sensor_count() const { return sensors_.size(); }
    [[nodiscard]] const std::string &sensor_name(std::size_t i) const { return sensors_[i].name; }
    [[nodiscard]] HistoryWindow window(std::size_t sensor) const;
    std::size_t copy_history(std::size_t sensor, int64_t after_ms, int64_t until_ms, HistoryPoint *out,
                             std::size_t max) const;
    [[nodiscard]] std::vector<HistoryBucket> buckets(std::size_t sensor, Clock::time_point since,
                                                     Clock::time_point until, std::size_t points,
                                                     BucketSpan *span = nullptr) const;

private:
    SensorState *find(const std::string &name);
    [[nodiscard]] std::size_t index_of(const std::string &name) const;
    void write_history();

    mutable std::mutex mutex_;
    std::function<void(const std::string &, const Sample &)> observer_;
    std::vector<SensorState> sensors_;
    std::vector<History> history_;

    // The writing thread's, behind their own lock.
    struct FileState {
        std::unique_ptr<HistoryFile> file;
        std::deque<HistoryPoint> pending;
        bool failing = false;  // told once, until it writes again
        uint64_t failures = 0;
        uint64_t dropped = 0;
    };
    mutable std::mutex file_mutex_;
    std::condition_variable file_wake_;
    std::vector<FileState> files_;
    bool writer_stop_ = false;
    bool writer_done_ = false;
    std::thread writer_;
};

// What the history holds in memory: a day, every sample.
inline constexpr double kHistorySeconds = 24 * 3600;

// Points a ring needs to hold `seconds` at one sample every `interval`
// seconds, within [minimum, maximum].
std::size_t history_points_for(double seconds, double interval, std::size_t minimum, std::size_t maximum);

}  // namespace bme680::service
