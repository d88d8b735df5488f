// Writing line protocol to an InfluxDB server over HTTP, in batches: the
// 1.x /write endpoint (a database) or the 2.x /api/v2/write (an
// organisation, a bucket and a token). Lines wait in a bounded queue while
// the server is away, the oldest dropped first, and are retried with capped
// back-off; what is still queued at a stop or a reload is saved and written
// first at the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bme680/station/drop_oldest_queue.hpp"
#include "bme680/station/failure.hpp"
#include "outlets/outlet.hpp"
#include "service/saved_queue.hpp"

namespace bme680::outlets {

struct InfluxOptions {
    std::string url;                      // http[s]://HOST[:PORT], the server's base address
    std::string ca_file;                  // https: the authority to check the server by (else the system's)
    std::string database;                 // 1.x
    std::string user, password_file;      // 1.x, when the server asks for a login
    std::string org, bucket, token_file;  // 2.x
    std::string host_tag;                 // each line's host tag; empty: none
    std::size_t queue_max = 10000;
    std::string queue_file;  // where the queue is kept across a stop; empty: not kept
    std::size_t batch_max = 500;
};

class InfluxWriter final : public Outlet {
public:
    explicit InfluxWriter(InfluxOptions options) : options_(std::move(options)) {}
    ~InfluxWriter();
    InfluxWriter(const InfluxWriter &) = delete;
    InfluxWriter &operator=(const InfluxWriter &) = delete;

    // Checks the options, takes in the saved queue and starts the writing
    // thread.
    std::optional<station::Failure> start();
    void add(std::string line);
    // The sample as a line of line protocol, tagged with its sensor.
    void take(const std::string &sensor, const station::Sample &s) override;
    void write_metrics(MetricsWriter &w) const override;
    // Writes what is queued, for at most the given time, then ends and saves
    // what is left.
    void stop(std::chrono::milliseconds flush_for) override;

    [[nodiscard]] uint64_t dropped() const;
    [[nodiscard]] uint64_t written() const { return written_; }
    [[nodiscard]] uint64_t failed_writes() const { return failures_; }
    // Lines of batches the server refused for good (a 4xx other than 408 and
    // 429: a field type conflict, a missing database, a bad token).
    [[nodiscard]] uint64_t rejected() const { return rejected_; }
    [[nodiscard]] std::size_t queued() const;

private:
    // What became of a batch: taken, to be tried again, or refused for good.
    enum class Outcome : uint8_t { Taken, Retry, Refused };
    struct Written {
        Outcome outcome = Outcome::Taken;
        std::string why;  // for Retry and Refused: what the server or the network said
    };
    void run();
    Written write(const std::string &body);

    InfluxOptions options_;
    std::string host_;
    int port_ = 8086;
    bool tls_ = false;
    std::string password_;
    std::string path_;
    std::string token_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    station::DropOldestQueue<std::string> queue_{options_.queue_max};  // its front batch held while written
    bool stop_ = false;
    std::chrono::steady_clock::time_point stop_deadline_{};
    std::thread thread_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> rejected_{0};
    service::SavedQueue saved_;
};

}  // namespace bme680::outlets
