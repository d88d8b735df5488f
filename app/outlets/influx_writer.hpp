// Writing line protocol to an InfluxDB server over HTTP, in batches: the
// 1.x /write endpoint (a database) or the 2.x /api/v2/write (an
// organisation, a bucket and a token). Lines wait in a bounded queue while
// the server is away, the oldest dropped first, and are retried with capped
// back-off; what is still queued at a stop or a reload is saved and written
// first at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bme680/station/failure.hpp"
#include "outlets/batch_sender.hpp"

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

class InfluxWriter final : public BatchSender<std::string> {
public:
    explicit InfluxWriter(InfluxOptions options);
    ~InfluxWriter() override;

    // Checks the options, takes in the saved queue and starts the writing
    // thread.
    std::optional<station::Failure> start();
    // The sample as a line of line protocol, tagged with its sensor.
    void take(const std::string &sensor, const station::Sample &s) override;
    void write_metrics(MetricsWriter &w) const override;

    [[nodiscard]] uint64_t written() const { return taken(); }
    [[nodiscard]] uint64_t failed_writes() const { return failures(); }
    // rejected(): lines of batches refused for good (a 4xx other than 408
    // and 429: a field type conflict, a missing database, a bad token).

private:
    std::string batch(const Queue &queue, std::size_t n) override;
    Sent send(const std::string &body) override;
    std::string saved_form(const std::string &line) const override { return line; }
    bool from_saved(std::string &saved, std::string &line) const override {
        line = std::move(saved);
        return true;
    }

    InfluxOptions options_;
    std::string host_;
    int port_ = 8086;
    bool tls_ = false;
    std::string path_;
    std::string authorization_;  // the header's value: 1.x's login or 2.x's token, once read
};

}  // namespace bme680::outlets
