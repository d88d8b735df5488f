/*
 * Sends samples to InfluxDB as batches of line protocol, on top of the queue and retry logic of
 * BatchSender. start() checks the options and works out the host, port, path and login once; only
 * then does it start the sending. After that take() adds lines, batch() joins them into a request
 * body and send() posts it and reports how it went. The connection settings are not written again
 * after start(), so it has to come before any sending.
 */
#include "outlets/influx_writer.hpp"

#include <cctype>
#include <cstdio>
#include <memory>

#include "bme680/station/address.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/secret_file.hpp"
#include "http/base64.hpp"
#include "http/client.hpp"
#include "outlets/line_protocol.hpp"

namespace bme680::outlets {
namespace {

using station::Failure;
using std::chrono::milliseconds;

// Percent-encodes every byte other than letters, digits and the four marks tested below, so that
// an ampersand or equals sign in a name cannot end its parameter: "my db" becomes my%20db. It
// works byte by byte, so a UTF-8 character of two bytes gives two escapes.
std::string query_escape(const std::string &s) {
    std::string out;
    for (const char ch : s) {
        // A plain char may be negative, which isalnum does not accept and which would print as
        // more than two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            // Room for the percent sign, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

// The base is built before options_, so its settings are read from the parameter while it is still
// whole; the move comes after.
InfluxWriter::InfluxWriter(InfluxOptions options)
    : BatchSender({.queue_max = options.queue_max,
                   .batch_max = options.batch_max,
                   .jitter = 0.2,  // spread, so writers that lost one server come back apart
                   .every = std::nullopt,
                   .queue_file = options.queue_file,
                   .queue_what = "the InfluxDB queue",
                   .who = "InfluxDB",
                   .unit = "lines",
                   .refused = "InfluxDB refused ",
                   .refused_unit = " lines for good, dropped: ",
                   .failed = "writing to InfluxDB failed: ",
                   .again = "InfluxDB at " + options.url + " takes writes again"}),
      options_(std::move(options)) {}

InfluxWriter::~InfluxWriter() {
    // Stopped here because by the time the base's destructor runs, the members that send() reads
    // and the overrides of this class are gone.
    stop(milliseconds(0));
}

std::optional<Failure> InfluxWriter::start() {
    static constexpr station::AddressForm kForm{"--influx", "http[s]://HOST[:PORT] (an IPv6 address in [])"};
    auto parsed = station::parse_url(kForm, options_.url, {{"http", 8086}, {"https", 443}});
    if (!parsed) {
        return parsed.failure();
    }
    // The scheme is the position in the list passed to parse_url(), so https has to stay second
    // there.
    tls_ = parsed.value().scheme == 1;
    host_ = std::move(parsed.value().host);
    port_ = parsed.value().port;
    if (!options_.ca_file.empty() && !tls_) {
        return Failure{station::kUsage, "--influx-ca checks a TLS server: use https:// in --influx"};
    }
    const bool v1 = !options_.database.empty();
    const bool v2 = !options_.org.empty() || !options_.bucket.empty() || !options_.token_file.empty();
    // Equal means that neither version or both were asked for. One 2.x option is enough to count
    // as 2.x, so an incomplete set gets past here and is met by the more exact message further
    // down.
    if (v1 == v2) {
        return Failure{station::kUsage,
                       "--influx needs either --influx-db NAME (1.x) or --influx-org, --influx-bucket and "
                       "--influx-token-file (2.x)"};
    }
    if (!v1 && (!options_.user.empty() || !options_.password_file.empty())) {
        return Failure{station::kUsage,
                       "--influx-user and --influx-password-file are for 1.x; 2.x logs in with a token"};
    }
    // Only 1.x gets here with either of the two set. Both may be empty: authorization_ then stays
    // empty and send() adds no header.
    if (options_.user.empty() != options_.password_file.empty()) {
        return Failure{station::kUsage, "--influx-user and --influx-password-file go together"};
    }
    if (!options_.password_file.empty()) {
        auto password = station::read_secret_file("--influx-password-file", options_.password_file);
        if (!password) {
            return password.failure();
        }
        // HTTP Basic login: user and password joined by a colon, in base64.
        authorization_ = "Basic " + http::base64_encode(options_.user + ":" + password.value());
    }
    if (v1) {
        // The precision tells the server to read the timestamps as nanoseconds.
        path_ = "/write?db=" + query_escape(options_.database) + "&precision=ns";
    } else {
        if (options_.org.empty() || options_.bucket.empty() || options_.token_file.empty()) {
            return Failure{station::kUsage,
                           "--influx with 2.x needs --influx-org, --influx-bucket and --influx-token-file"};
        }
        auto token = station::read_secret_file("--influx-token-file", options_.token_file);
        if (!token) {
            return token.failure();
        }
        authorization_ = "Token " + token.value();
        path_ = "/api/v2/write?org=" + query_escape(options_.org) + "&bucket=" + query_escape(options_.bucket) +
                "&precision=ns";
    }
    // Last, so that a failed check returns before any sending has begun and send() finds its
    // settings complete.
    return start_sending();
}

void InfluxWriter::take(const std::string &sensor, const station::Sample &s) {
    add(line_protocol(sensor, s, options_.host_tag));
}

void InfluxWriter::write_metrics(MetricsWriter &w) const {
    // This local name hides the inherited add() that take() uses to queue a line.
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

// The lines are joined with nothing between them, so each has to bring its own newline. The caller
// must keep n within the queue's size, as the index is not checked.
std::string InfluxWriter::batch(const Queue &queue, std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) {
        body += queue[i];
    }
    return body;
}

Sent InfluxWriter::send(const std::string &body) {
    http::ClientRequest request;
    request.host = host_;
    request.port = port_;
    request.target = path_;
    request.body = body;
    // The limit for one request. The abandon callback set below asks abandoned() anew whenever it
    // is called, so the request can notice a change after it has begun.
    request.timeout = std::chrono::milliseconds(8000);
    // A TLS server is checked against the authority given, else the system's.
    request.abandon = [this] { return abandoned(); };
    request.ca_file = options_.ca_file;
    if (!authorization_.empty()) {
        request.headers.emplace_back("Authorization", authorization_);
    }
    const auto answer = tls_ ? http::send_tls(request) : http::send(request);
    // No answer at all says nothing about the lines, so they are to be tried again. When the
    // server did answer, judge() decides from its reply.
    if (!answer) {
        return {Outcome::Retry, "cannot reach " + options_.url + ": " + answer.failure().message};
    }
    return judge(options_.url, answer.value());
}

}  // namespace bme680::outlets
