// Prometheus remote-write (protocol 1.0): the station's series pushed to a
// receiver (Prometheus itself, or a long-term store) for boards that no
// scraper can reach. A snappy-compressed protobuf WriteRequest a batch; the
// series and labels of /metrics plus `instance` and `job`. What waits for the
// receiver is held in a bounded queue, oldest dropped and counted; 5xx, 408,
// 429 and redirects are retried with capped back-off (Retry-After honoured,
// in seconds or as a date), other 4xx dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bme680/station/failure.hpp"
#include "outlets/batch_sender.hpp"

namespace bme680::outlets {

// One sample of one series: its labels sorted by name, __name__ first.
struct SeriesSample {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    int64_t timestamp_ms = 0;
};

// The WriteRequest of a batch, as protobuf (prometheus.WriteRequest: field 1
// TimeSeries; TimeSeries: 1 Label, 2 Sample; Label: 1 name, 2 value; Sample:
// 1 double value, 2 int64 timestamp). Samples of the same labels share one
// TimeSeries, in the order given.
std::string encode_write_request(const std::vector<const SeriesSample *> &batch);

// The series of a text exposition (the classic format of /metrics), each
// with `extra` labels added and the given timestamp; families named in
// `skip` are left out. A line that does not parse is left out too.
std::vector<SeriesSample> parse_exposition(std::string_view text,
                                           const std::vector<std::pair<std::string, std::string>> &extra,
                                           int64_t timestamp_ms, const std::vector<std::string_view> &skip);

// A queued sample as one item of a saved queue, and back (false: not one).
std::string encode_queued_sample(const SeriesSample &s);
bool decode_queued_sample(std::string_view item, SeriesSample &s);

// Snappy's block format, through Debian's libsnappy (loaded on first use);
// the error names why when it cannot be had.
station::Result<std::string> snappy_compress(std::string_view raw);
station::Result<std::string> snappy_uncompress(std::string_view compressed);

struct RemoteWriteOptions {
    std::string url;            // http[s]://HOST[:PORT]/PATH of the receiver
    std::string ca_file;        // https: the authority to check the receiver by (else the system's)
    std::string user;           // basic auth, with password_file
    std::string password_file;  // first line: the password
    std::string token_file;     // first line: a bearer token
    std::string instance;       // the `instance` label of every series
    std::string job = "bme680";
    std::size_t queue_max = 50000;  // samples waiting
    std::string queue_file;         // where the queue is kept across a stop; empty: not kept
    std::size_t batch_max = 2000;   // samples a request
    // How often the families that no sample carries (bme680_up, counters,
    // the process's own) are taken from the exposition.
    std::chrono::milliseconds snapshot_every{10000};
    // The service's exposition as /metrics writes it.
    std::function<std::string()> exposition;
};

class RemoteWriter final : public BatchSender<SeriesSample> {
public:
    explicit RemoteWriter(RemoteWriteOptions options);
    ~RemoteWriter() override;

    // Checks the options, reads the secrets and starts the sending thread.
    std::optional<station::Failure> start();
    // The sample's measured families, at the sample's own time.
    void take(const std::string &sensor, const station::Sample &s) override;
    void write_metrics(MetricsWriter &w) const override;

    [[nodiscard]] uint64_t sent() const { return taken(); }

private:
    // Encoded under the lock: a full queue may move what it holds.
    std::string batch(const Queue &queue, std::size_t n) override;
    // Compressed and posted.
    Sent send(const std::string &raw) override;
    std::string saved_form(const SeriesSample &s) const override { return encode_queued_sample(s); }
    bool from_saved(std::string &saved, SeriesSample &s) const override { return decode_queued_sample(saved, s); }
    // The families that no sample carries, from the exposition (which takes
    // this outlet's lock: called with it released).
    void periodic() override;
    Sent post(const std::string &body);

    RemoteWriteOptions options_;
    std::string host_;
    int port_ = 80;
    std::string path_;
    bool tls_ = false;
    std::string authorization_;
    std::atomic<uint64_t> bytes_{0};
};

}  // namespace bme680::outlets
