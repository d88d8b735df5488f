/*
 * Pushes samples to a Prometheus remote-write receiver as snappy-compressed protobuf over HTTP or
 * HTTPS. take() turns a sample into one series sample per gauge, and periodic() does the same for
 * the service's own metrics by parsing their text exposition; both hand the result to the queue of
 * BatchSender. From there batch() encodes the front of the queue into a request, and send()
 * compresses and posts it and reports whether it was taken, refused or worth a retry. start() must
 * come first: it fills in the address, the login and the library the sending relies on.
 */
#include "outlets/remote_write.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "bme680/station/address.hpp"
#include "bme680/station/fields.hpp"
#include "bme680/station/secret_file.hpp"
#include "bme680/version.h"
#include "http/base64.hpp"
#include "http/client.hpp"
#include "outlets/library_symbol.hpp"

namespace bme680::outlets {
namespace {

using station::Failure;
using std::chrono::milliseconds;

// --- protobuf, the four messages of a WriteRequest ---

void put_varint(std::string &out, uint64_t v) {
    // Seven bits at a time, lowest first, with the high bit set on all bytes but the last: 300
    // becomes 0xAC 0x02. Zero still gives one byte.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// A length-delimited field (wire type 2).
void put_bytes(std::string &out, unsigned field, std::string_view bytes) {
    // The tag is the field number shifted by three, plus the wire type: field 1 gives 0x0A, field
    // 2 gives 0x12. An empty value is still written, with length 0.
    put_varint(out, (field << 3) | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// A Sample message: the value is field 1, the time in milliseconds field 2.
std::string encode_sample(double value, int64_t timestamp_ms) {
    std::string s;
    s += static_cast<char>((1 << 3) | 1);  // a double: fixed 64 bits, little-endian
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Shifting takes the bytes out lowest first on any machine, whatever its own byte order.
    for (int i = 0; i < 8; ++i) {
        s += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    // Zero is the protobuf default, and a reader takes a missing field as 0, so it can be left
    // out.
    if (timestamp_ms != 0) {
        put_varint(s, (2 << 3) | 0);
        put_varint(s, static_cast<uint64_t>(timestamp_ms));  // int64: two's complement
    }
    return s;
}

// --- snappy, loaded when remote-write is configured ---

using SnappyCompress = int (*)(const char *, std::size_t, char *, std::size_t *);
using SnappyMaxLength = std::size_t (*)(std::size_t);
using SnappyUncompressedLength = int (*)(const char *, std::size_t, std::size_t *);
using SnappyUncompress = int (*)(const char *, std::size_t, char *, std::size_t *);

// The library's entry points. Callers test compress alone: null means that the library cannot be
// used and that error says why.
struct Snappy {
    SnappyCompress compress = nullptr;
    SnappyMaxLength max_length = nullptr;
    SnappyUncompressedLength uncompressed_length = nullptr;
    SnappyUncompress uncompress = nullptr;
    std::string error;
};

template <class F>
bool bind(void *module, const char *name, F &out, std::string &error) {
    return bind_symbol(module, "libsnappy", name, out, error);
}

const Snappy &snappy() {
    // Loaded on the first call and never unloaded, so the pointers stay valid. A failure is kept
    // as well: installing the library later helps only after a restart.
    static const Snappy lib = [] {
        Snappy s;
        void *module = ::dlopen("libsnappy.so.1", RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            s.error = std::string{"cannot load libsnappy (Debian's libsnappy1v5): "} + ::dlerror();
            return s;
        }
        // The chain stops at the first symbol that is missing, so error names that one.
        if (!(bind(module, "snappy_compress", s.compress, s.error) &&
              bind(module, "snappy_max_compressed_length", s.max_length, s.error) &&
              bind(module, "snappy_uncompressed_length", s.uncompressed_length, s.error) &&
              bind(module, "snappy_uncompress", s.uncompress, s.error))) {
            // compress may have been bound before a later symbol failed; clearing it keeps the
            // rule that a non-null compress means all four are there.
            s.compress = nullptr;
        }
        return s;
    }();
    return lib;
}

// --- the text exposition ---

bool name_char(char c, bool first) {
    // A digit is allowed except in first place. The same test serves metric names and label names.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// One line `name{a="x",b="y"} value`; false for a comment or a malformed line.
bool parse_line(std::string_view line, std::string &name, std::vector<std::pair<std::string, std::string>> &labels,
                double &value) {
    // i walks through the line once and is checked against its length before each read. On false,
    // name, labels and value may already have been changed, so the caller must not use them.
    std::size_t i = 0;
    while (i < line.size() && name_char(line[i], i == 0)) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    name.assign(line.substr(0, i));
    labels.clear();
    if (i < line.size() && line[i] == '{') {
        ++i;
        for (;;) {
            // Tested at the start of each round, so an empty {} and a comma after the last label
            // are both accepted.
            if (i < line.size() && line[i] == '}') {
                ++i;
                break;
            }
            const std::size_t start = i;
            while (i < line.size() && name_char(line[i], i == start)) {
                ++i;
            }
            if (i == start || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
                return false;
            }
            std::string label{line.substr(start, i - start)};
            i += 2;
            std::string v;
            for (; i < line.size() && line[i] != '"'; ++i) {
                // Undoes the escapes of the exposition format: backslash and n give a line break,
                // while an escaped quote or backslash gives the character itself, so an escaped
                // quote does not end the value.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                    v += line[i] == 'n' ? '\n' : line[i];
                } else {
                    v += line[i];
                }
            }
            // The line ended inside the quotes.
            if (i >= line.size()) {
                return false;
            }
            ++i;  // the closing quote
            labels.emplace_back(std::move(label), std::move(v));
            if (i < line.size() && line[i] == ',') {
                ++i;
            }
        }
    }
    if (i >= line.size() || line[i] != ' ') {
        return false;
    }
    // Copied because strtod needs a terminating NUL, which a view into the text does not have.
    const std::string number{line.substr(i + 1)};
    if (number == "NaN") {
        value = std::nan("");
        return true;
    }
    if (number == "+Inf" || number == "-Inf") {
        value = number[0] == '+' ? HUGE_VAL : -HUGE_VAL;
        return true;
    }
    char *end = nullptr;
    value = std::strtod(number.c_str(), &end);
    // The whole rest must be a number. An empty one fails the first test, and one followed by
    // anything else, such as a timestamp, the second.
    return end != number.c_str() && *end == '\0';
}

// Remote write wants the labels of a series sorted by name. A fixed order also lets
// encode_write_request() see two samples of one series as the same.
void sort_labels(std::vector<std::pair<std::string, std::string>> &labels) {
    std::sort(labels.begin(), labels.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
}

// Wall-clock time since the Unix epoch, because the receiver stores it as the sample's time.
int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The families each sample carries with its own time; the snapshot leaves them out.
std::vector<std::string_view> sample_families() {
    std::vector<std::string_view> out;
    for (const station::Field &f : station::kFields) {
        if (f.prometheus.family != nullptr) {
            out.emplace_back(f.prometheus.family);
        }
    }
    return out;
}

}  // namespace

std::string encode_write_request(const std::vector<const SeriesSample *> &batch) {
    // Samples of one series together, series in the order they first came.
    std::vector<std::string> series;
    // Runs parallel to series: samples[i] holds the encoded samples of series[i]. index maps
    // encoded labels to that position.
    std::vector<std::string> samples;
    std::map<std::string, std::size_t> index;
    for (const SeriesSample *s : batch) {
        std::string labels;
        for (const auto &[name, value] : s->labels) {
            std::string label;
            put_bytes(label, 1, name);
            put_bytes(label, 2, value);
            put_bytes(labels, 1, label);
        }
        // series.size() is the place the new series is about to get. For samples of series A, B, A
        // the positions are 0, 1, 0, so both of A's land in samples[0]. The key is the encoded
        // labels, so the same labels in another order would count as another series.
        const auto [at, added] = index.try_emplace(labels, series.size());
        if (added) {
            series.push_back(labels);
            samples.emplace_back();
        }
        put_bytes(samples[at->second], 2, encode_sample(s->value, s->timestamp_ms));
    }
    std::string out;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // Labels and samples are fields of the same message, so joining their encodings gives a
        // whole TimeSeries. An empty batch gives an empty string.
        put_bytes(out, 1, series[i] + samples[i]);
    }
    return out;
}

// Every sample gets the one timestamp passed in, since the exposition is a snapshot. Lines that
// are empty, comments or malformed are passed over without an error, and so are the names in skip.
std::vector<SeriesSample> parse_exposition(std::string_view text,
                                           const std::vector<std::pair<std::string, std::string>> &extra,
                                           int64_t timestamp_ms, const std::vector<std::string_view> &skip) {
    std::vector<SeriesSample> out;
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its line break; then the rest of the text is the line and nothing
        // remains.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#' || !parse_line(line, name, labels, value)) {
            continue;
        }
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) {
            continue;
        }
        SeriesSample s;
        s.labels.emplace_back("__name__", name);
        for (auto &l : labels) {
            // The station's own labels give way to who it is in the fleet.
            const bool taken =
                std::any_of(extra.begin(), extra.end(), [&](const auto &e) { return e.first == l.first; });
            if (!taken) {
                // Moving out of labels is fine, as parse_line() clears it before it fills it
                // again.
                s.labels.push_back(std::move(l));
            }
        }
        // A line with job="a" and k="b", given an extra job="c", ends up with job="c" and k="b": a
        // name never appears twice through extra. The sort comes after this, once all labels are
        // in.
        s.labels.insert(s.labels.end(), extra.begin(), extra.end());
        sort_labels(s.labels);
        s.value = value;
        s.timestamp_ms = timestamp_ms;
        out.push_back(std::move(s));
    }
    return out;
}

// The time and the value as text, then each label's name and value, every
// part ended by a NUL (which no label holds).
std::string encode_queued_sample(const SeriesSample &s) {
    char number[64];
    std::string out = std::to_string(s.timestamp_ms);
    out += '\0';
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so a sample survives a restart unchanged. 64 bytes are more than that form can need.
    const auto end = std::to_chars(number, number + sizeof number, s.value).ptr;
    out.append(number, end);
    out += '\0';
    for (const auto &[name, value] : s.labels) {
        out.append(name).append(1, '\0').append(value).append(1, '\0');
    }
    return out;
}

bool decode_queued_sample(std::string_view item, SeriesSample &s) {
    std::vector<std::string_view> parts;
    while (!item.empty()) {
        const std::size_t end = item.find('\0');
        // Every part ends in a NUL, so a remainder without one is a truncated item.
        if (end == std::string_view::npos) {
            return false;
        }
        parts.push_back(item.substr(0, end));
        item.remove_prefix(end + 1);
    }
    // The time, the value and at least one label pair make four parts, and whole pairs keep the
    // count even: five parts would leave a label name without its value.
    if (parts.size() < 4 || parts.size() % 2 != 0) {
        return false;
    }
    // from_chars stops at the first character it cannot use, so the end has to be checked as well:
    // "12x" would otherwise pass as 12.
    const auto time = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), s.timestamp_ms);
    const auto value = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), s.value);
    if (time.ec != std::errc{} || time.ptr != parts[0].data() + parts[0].size() || value.ec != std::errc{} ||
        value.ptr != parts[1].data() + parts[1].size()) {
        return false;
    }
    s.labels.clear();
    for (std::size_t i = 2; i < parts.size(); i += 2) {
        s.labels.emplace_back(parts[i], parts[i + 1]);
    }
    return true;
}

// length goes in as the room there is, the worst case for this input, and comes out as the bytes
// used, to which the result is cut.
station::Result<std::string> snappy_compress(std::string_view raw) {
    const Snappy &lib = snappy();
    if (lib.compress == nullptr) {
        return Failure{station::kIoError, "--remote-write: " + lib.error};
    }
    std::size_t length = lib.max_length(raw.size());
    std::string out(length, '\0');
    if (lib.compress(raw.data(), raw.size(), out.data(), &length) != 0) {
        return Failure{station::kIoError,
                       "--remote-write: snappy could not compress " + std::to_string(raw.size()) + " bytes"};
    }
    out.resize(length);
    return out;
}

// The reverse of snappy_compress(). Snappy data begins with its uncompressed length, which sizes
// the buffer before the data is unpacked. Input that does not fit the format is a data error, a
// missing library an I/O error.
station::Result<std::string> snappy_uncompress(std::string_view compressed) {
    const Snappy &lib = snappy();
    if (lib.compress == nullptr) {
        return Failure{station::kIoError, lib.error};
    }
    std::size_t length = 0;
    if (lib.uncompressed_length(compressed.data(), compressed.size(), &length) != 0) {
        return Failure{station::kDataError, "not snappy: no length"};
    }
    std::string out(length, '\0');
    if (lib.uncompress(compressed.data(), compressed.size(), out.data(), &length) != 0) {
        return Failure{station::kDataError, "not snappy: corrupt"};
    }
    out.resize(length);
    return out;
}

// The base is initialised before options_, so it reads options while it is still whole; the move
// comes last. The texts are pieces that BatchSender completes in its log messages.
RemoteWriter::RemoteWriter(RemoteWriteOptions options)
    : BatchSender({.queue_max = options.queue_max,
                   .batch_max = options.batch_max,
                   .jitter = 0,
                   .every = options.snapshot_every,
                   .queue_file = options.queue_file,
                   .queue_what = "the remote-write queue",
                   .who = "remote-write",
                   .unit = "samples",
                   .refused = "the remote-write receiver refused ",
                   .refused_unit = " samples, dropped: ",
                   .failed = "remote-write failed: ",
                   .again = "the remote-write receiver at " + options.url + " takes samples again"}),
      options_(std::move(options)) {}

// Stopped here and not left to the base: sending uses batch(), send() and members of this class,
// which are gone once the base's destructor runs.
RemoteWriter::~RemoteWriter() {
    stop(milliseconds(0));
}

// Checks the options, then reads the secret files, then tries the library; start_sending() comes
// last, because post() reads the address and login set here.
std::optional<Failure> RemoteWriter::start() {
    static constexpr station::AddressForm kForm{"--remote-write", "http[s]://HOST[:PORT]/PATH (an IPv6 address in [])"};
    // The receiver's path after the authority: /api/v1/write for Prometheus.
    auto parsed = station::parse_url(kForm, options_.url, {{"http", 80}, {"https", 443}}, station::UrlPath::Allowed);
    if (!parsed) {
        return parsed.failure();
    }
    // The position in the scheme list above, so 1 is https.
    tls_ = parsed.value().scheme == 1;
    host_ = std::move(parsed.value().host);
    port_ = parsed.value().port;
    path_ = std::move(parsed.value().path);
    if (!options_.ca_file.empty() && !tls_) {
        return Failure{station::kUsage, "--remote-write-ca checks a TLS receiver: use https:// in --remote-write"};
    }
    // Fails when exactly one of the two is given.
    if (options_.user.empty() != options_.password_file.empty()) {
        return Failure{station::kUsage, "--remote-write-user and --remote-write-password-file go together"};
    }
    // Both would set the same Authorization header, so the later one would silently win.
    if (!options_.user.empty() && !options_.token_file.empty()) {
        return Failure{station::kUsage,
                       "--remote-write-user and --remote-write-token-file are two ways to log in: give one"};
    }
    if (!options_.password_file.empty()) {
        const auto password = station::read_secret_file("--remote-write-password-file", options_.password_file);
        if (!password) {
            return password.failure();
        }
        authorization_ = "Basic " + http::base64_encode(options_.user + ":" + password.value());
    }
    if (!options_.token_file.empty()) {
        const auto token = station::read_secret_file("--remote-write-token-file", options_.token_file);
        if (!token) {
            return token.failure();
        }
        authorization_ = "Bearer " + token.value();
    }
    // Compressing nothing forces the library to load now. A missing libsnappy thus fails the
    // start, where send() would have to answer Retry on each attempt.
    if (auto probe = snappy_compress(""); !probe) {
        return probe.failure();
    }
    return start_sending();
}

void RemoteWriter::take(const std::string &sensor, const station::Sample &sample) {
    const int64_t ms = station::unix_ms(sample.time);
    std::vector<SeriesSample> out;
    for (const station::Field &f : station::kFields) {
        const station::PrometheusGauge &g = f.prometheus;
        const std::optional<double> &v = sample.*f.value;
        // A field without a gauge, without a reading in this sample or with a value that is not
        // finite yields no series; the others still go.
        if (g.family == nullptr || !v || !std::isfinite(*v)) {
            continue;
        }
        SeriesSample s;
        // Written in sorted order already, since sort_labels() is not called here: the underscore
        // sorts before the lower-case letters.
        s.labels = {{"__name__", g.family}, {"instance", options_.instance}, {"job", options_.job}, {"sensor", sensor}};
        // Brings the reading to the gauge's unit: a scale of 100 turns 10.5 into 1050.
        s.value = *v * g.scale;
        s.timestamp_ms = ms;
        out.push_back(std::move(s));
    }
    add(std::move(out));
}

void RemoteWriter::periodic() {
    if (!options_.exposition) {
        return;
    }
    // take() has sent these gauges with the time they were measured; sending them again from the
    // snapshot would add points at a second time.
    static const std::vector<std::string_view> skip = sample_families();
    add(parse_exposition(options_.exposition(), {{"instance", options_.instance}, {"job", options_.job}}, now_ms(),
                         skip));
}

void RemoteWriter::write_metrics(MetricsWriter &w) const {
    // Within this method add means this lambda and hides the add() with which take() and
    // periodic() queue samples.
    const auto add = [&w](const char *name, const char *type, const char *help, double v) {
        w.family(name, type, help);
        w.value("", v);
    };
    add("bme680_remote_write_queue_samples", "gauge", "Samples waiting for the remote-write receiver.",
        static_cast<double>(queued()));
    add("bme680_remote_write_sent_samples_total", "counter", "Samples the remote-write receiver took.",
        static_cast<double>(sent()));
    add("bme680_remote_write_sent_bytes_total", "counter", "Compressed bytes of the requests the receiver took.",
        static_cast<double>(bytes_.load()));
    add("bme680_remote_write_failed_requests_total", "counter",
        "Requests the receiver did not take (unreachable, 5xx, 429), retried.", static_cast<double>(failures()));
    add("bme680_remote_write_dropped_samples_total", "counter", "Samples dropped from a full queue, oldest first.",
        static_cast<double>(dropped()));
    add("bme680_remote_write_rejected_samples_total", "counter",
        "Samples of requests the receiver refused for good (a 4xx other than 429), dropped.",
        static_cast<double>(rejected()));
}

// n must not be more than the queue holds. The pointers refer to the queue's own elements, which
// saves copying them but means that the queue must not change until this returns.
std::string RemoteWriter::batch(const Queue &queue, std::size_t n) {
    std::vector<const SeriesSample *> samples;
    samples.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples.push_back(&queue[i]);
    }
    return encode_write_request(samples);
}

Sent RemoteWriter::send(const std::string &raw) {
    const auto body = snappy_compress(raw);
    if (!body) {
        // The fault lies on this side and not with the samples, so they are to be kept for another
        // try.
        return {Outcome::Retry, body.failure().message};
    }
    Sent sent = post(body.value());
    // Counts the compressed size, and only once the receiver has taken the request, so retries do
    // not add up.
    if (sent.outcome == Outcome::Taken) {
        bytes_ += body.value().size();
    }
    return sent;
}

Sent RemoteWriter::post(const std::string &body) {
    http::ClientRequest request;
    request.host = host_;
    request.port = port_;
    request.target = path_;
    request.body = body;
    request.content_type = "application/x-protobuf";
    request.timeout = milliseconds(10000);
    // Lets a stop cut a request short, which could otherwise hold it up for the whole timeout.
    request.abandon = [this] { return abandoned(); };
    request.ca_file = options_.ca_file;
    request.headers = {{"Content-Encoding", "snappy"},
                       {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                       {"User-Agent", "bme680/" BME680_VERSION}};
    if (!authorization_.empty()) {
        request.headers.emplace_back("Authorization", authorization_);
    }
    const auto sent = tls_ ? http::send_tls(request) : http::send(request);
    if (!sent) {
        // No HTTP answer came back at all, so nothing is known against the samples and they are
        // tried again. With an answer, judge() decides the outcome.
        return {Outcome::Retry, "cannot reach " + options_.url + ": " + sent.failure().message};
    }
    return judge(options_.url, sent.value());
}

}  // namespace bme680::outlets
