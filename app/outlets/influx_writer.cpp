#include "outlets/influx_writer.hpp"

#include <cctype>
#include <cstdio>
#include <memory>

#include "bme680/station/address.hpp"
#include "bme680/station/backoff.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/secret_file.hpp"
#include "http/base64.hpp"
#include "http/client.hpp"
#include "outlets/line_protocol.hpp"

namespace bme680::outlets {
namespace {

using station::Failure;
using std::chrono::milliseconds;

std::string query_escape(const std::string &s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

InfluxWriter::~InfluxWriter() {
    stop(milliseconds(0));
}

std::optional<Failure> InfluxWriter::start() {
    static constexpr station::AddressForm kForm{"--influx", "http[s]://HOST[:PORT] (an IPv6 address in [])"};
    station::HostPort parsed;
    if (auto f = station::parse_url(kForm, options_.url, {{"http", 8086}, {"https", 443}}, parsed)) {
        return f;
    }
    tls_ = parsed.scheme == 1;
    host_ = std::move(parsed.host);
    port_ = parsed.port;
    if (!options_.ca_file.empty() && !tls_) {
        return Failure{station::kUsage, "--influx-ca checks a TLS server: use https:// in --influx"};
    }
    const bool v1 = !options_.database.empty();
    const bool v2 = !options_.org.empty() || !options_.bucket.empty() || !options_.token_file.empty();
    if (v1 == v2) {
        return Failure{station::kUsage,
                       "--influx needs either --influx-db NAME (1.x) or --influx-org, --influx-bucket and "
                       "--influx-token-file (2.x)"};
    }
    if (!v1 && (!options_.user.empty() || !options_.password_file.empty())) {
        return Failure{station::kUsage,
                       "--influx-user and --influx-password-file are for 1.x; 2.x logs in with a token"};
    }
    if (options_.user.empty() != options_.password_file.empty()) {
        return Failure{station::kUsage, "--influx-user and --influx-password-file go together"};
    }
    if (!options_.password_file.empty()) {
        if (auto f = station::read_secret_file("--influx-password-file", options_.password_file, password_)) {
            return f;
        }
    }
    if (v1) {
        path_ = "/write?db=" + query_escape(options_.database) + "&precision=ns";
    } else {
        if (options_.org.empty() || options_.bucket.empty() || options_.token_file.empty()) {
            return Failure{station::kUsage,
                           "--influx with 2.x needs --influx-org, --influx-bucket and --influx-token-file"};
        }
        if (auto f = station::read_secret_file("--influx-token-file", options_.token_file, token_)) {
            return f;
        }
        path_ = "/api/v2/write?org=" + query_escape(options_.org) + "&bucket=" + query_escape(options_.bucket) +
                "&precision=ns";
    }
    if (!options_.queue_file.empty()) {
        const std::lock_guard lock(mutex_);
        if (auto f = service::restore_queue(options_.queue_file, "the InfluxDB queue", "InfluxDB", "lines", saved_,
                                            [this](std::string &line) {
                                                queue_.push(std::move(line));
                                                return true;
                                            })) {
            return f;
        }
    }
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

uint64_t InfluxWriter::dropped() const {
    const std::lock_guard lock(mutex_);
    return queue_.dropped();
}

std::size_t InfluxWriter::queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void InfluxWriter::take(const std::string &sensor, const station::Sample &s) {
    add(line_protocol(sensor, s, options_.host_tag));
}

void InfluxWriter::write_metrics(MetricsWriter &w) const {
    const auto add = [&w](const char *name, const char *type, const char *help, double v) {
        w.family(name, type, help);
        w.value("", v);
    };
    add("bme680_influx_queue_lines", "gauge", "Lines waiting for InfluxDB.", static_cast<double>(queued()));
    add("bme680_influx_written_total", "counter", "Lines InfluxDB took.", static_cast<double>(written()));
    add("bme680_influx_failed_writes_total", "counter", "Batches InfluxDB did not take (retried).",
        static_cast<double>(failed_writes()));
    add("bme680_influx_dropped_total", "counter", "Lines dropped from a full queue, oldest first.",
        static_cast<double>(dropped()));
    add("bme680_influx_rejected_total", "counter",
        "Lines of batches InfluxDB refused for good (a 4xx such as a field type conflict), dropped.",
        static_cast<double>(rejected()));
}

void InfluxWriter::add(std::string line) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push(std::move(line));
    }
    wake_.notify_one();
}

void InfluxWriter::stop(milliseconds flush_for) {
    {
        const std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
        stop_deadline_ = std::chrono::steady_clock::now() + flush_for;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (saved_.is_open()) {
        std::vector<std::string> lines;
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < queue_.size(); ++i) {
                lines.push_back(queue_[i]);
            }
        }
        service::save_queue(saved_, lines, "InfluxDB", "lines");
    }
}

InfluxWriter::Written InfluxWriter::write(const std::string &body) {
    http::ClientRequest request;
    request.host = host_;
    request.port = port_;
    request.target = path_;
    request.body = body;
    request.timeout = std::chrono::milliseconds(8000);
    // A TLS server is checked against the authority given, else the system's.
    request.ca_file = options_.ca_file;
    if (!token_.empty()) {
        request.headers.emplace_back("Authorization", "Token " + token_);
    }
    if (!options_.user.empty()) {
        request.headers.emplace_back("Authorization", "Basic " + http::base64_encode(options_.user + ":" + password_));
    }
    const auto answer = tls_ ? http::send_tls(request) : http::send(request);
    if (!answer) {
        return {Outcome::Retry, "cannot reach " + options_.url + ": " + answer.failure().message};
    }
    const auto *res = &answer.value();
    if (res->status / 100 == 2) {
        return {Outcome::Taken, {}};
    }
    std::string why = options_.url + " answers " + std::to_string(res->status) + ": " + res->body.substr(0, 300);
    // A request the server will never take as it is: sending it again would
    // only hold up every later line. Timeouts and rate limits pass.
    const bool refused = res->status / 100 == 4 && res->status != 408 && res->status != 429;
    return {refused ? Outcome::Refused : Outcome::Retry, std::move(why)};
}

void InfluxWriter::run() {
    station::Backoff backoff{milliseconds(1000), milliseconds(60000),
                             0.2};  // spread, so writers that lost one server come back apart
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, milliseconds(1000), [this] { return stop_ || queue_.size() >= options_.batch_max; });
        if (stop_ && (queue_.empty() || std::chrono::steady_clock::now() >= stop_deadline_)) {
            return;
        }
        if (queue_.empty()) {
            continue;
        }
        const std::size_t n = std::min(queue_.size(), options_.batch_max);
        std::string body;
        for (std::size_t i = 0; i < n; ++i) {
            body += queue_[i];
        }
        queue_.hold(n);
        lock.unlock();
        const auto [outcome, why] = write(body);
        lock.lock();
        if (outcome != Outcome::Retry) {
            queue_.pop(n);  // held while written: a full queue dropped behind it
            if (outcome == Outcome::Taken) {
                written_ += n;
            } else {
                rejected_ += n;
                station::log(station::Priority::Error,
                             "InfluxDB refused " + std::to_string(n) + " lines for good, dropped: " + why);
            }
            if (backoff.failing()) {
                station::log(station::Priority::Notice, "InfluxDB at " + options_.url + " takes writes again");
            }
            backoff.reset();
            continue;
        }
        queue_.hold(0);  // waiting to try again, the batch may age out like the rest
        ++failures_;
        if (!backoff.failing()) {
            station::log(station::Priority::Warning, "writing to InfluxDB failed: " + why + "; retrying");
        }
        wake_.wait_for(lock, backoff.next(), [this] { return stop_; });
    }
}

}  // namespace bme680::outlets
