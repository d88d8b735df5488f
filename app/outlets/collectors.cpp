/*
 * Collects the service's figures as metric families and keeps the finished text in memory, so a
 * scrape shares a ready buffer and writes just a short tail itself. A rendering runs the
 * collectors in render_part(), then install() joins the two parts and swaps them in; for_scrape()
 * hands out what is current and asks for a refresh when the moving part is old. Where both locks
 * are needed, rendering_ is taken before pointer_, and no collector runs under pointer_. Each part
 * carries its CRC, which lets a gzip answer be pieced together from a shared deflated head and
 * stored blocks.
 */
#include "outlets/collectors.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bme680/station/fields.hpp"

namespace bme680::outlets {
namespace {

using service::SensorState;

double unix_seconds(service::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string sensor_label(const SensorState &s) {
    // The name stands between quotes, so it is escaped: a quote or backslash in it would otherwise
    // break the label.
    return "sensor=\"" + escape_label(s.name) + "\"";
}

// Field 22 of /proc/self/stat: start time in clock ticks after boot; 0 when
// it cannot be read.
double process_start_time() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    if (!std::getline(stat, line) || !(uptime_file >> uptime)) {
        return 0;
    }
    // The second field is the command name in parentheses, which may hold spaces and parentheses
    // of its own. Splitting after the last ')' is what keeps the field numbers right.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(paren + 1));
    std::string field;
    // Counting starts at 3 because the first word after the command name is field 3.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            unsigned long long start_ticks = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
            // The whole word must be a number; a partly parsed one gives 0 like an unreadable
            // file.
            if (error != std::errc{} || end != field.data() + field.size()) {
                return 0;
            }
            const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            // Now less the uptime is the moment of boot, and the ticks are added as seconds. With
            // now at 1000000, an uptime of 5000 s and 200000 ticks at 100 a second, the result is
            // 1000000 - 5000 + 2000 = 997000.
            return unix_seconds(service::Clock::now()) - uptime + static_cast<double>(start_ticks) / ticks;
        }
    }
    return 0;
}

}  // namespace

// Each source is read on its own: one that fails leaves its figures at 0 and the others are still
// filled in.
ProcessMetrics read_process_metrics() {
    ProcessMetrics p;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        // User and system time are added, whole seconds and microseconds apart: 1.5 s and 0.7 s
        // give 1 + 1200000 / 1e6 = 2.2.
        p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // statm counts in pages, so both memory figures are multiplied by the page size.
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Read plainly: a stream's locale and buffers cost more than the read.
    char statm[128] = {};
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        if (std::fgets(statm, sizeof statm, f) != nullptr) {
            char *end = nullptr;
            size = std::strtoull(statm, &end, 10);
            // An end that has not moved means no digits were found. Both figures are set only once
            // both numbers have parsed, so they never come from half a line.
            if (end != statm) {
                char *second = nullptr;
                resident = std::strtoull(end, &second, 10);
                if (second != end) {
                    p.virtual_bytes = static_cast<double>(size) * page;
                    p.resident_bytes = static_cast<double>(resident) * page;
                }
            }
        }
        std::fclose(f);
    }
    // The start time does not change: read once.
    static const double start_time = process_start_time();
    p.start_time_seconds = start_time;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++p.open_fds;
        }
        closedir(d);
        p.open_fds -= 3;  // ".", ".." and the directory itself
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // This is the soft limit, the one the process runs into; an unlimited one shows as the
        // very large number that stands for it.
        p.max_fds = static_cast<double>(limit.rlim_cur);
    }
    return p;
}

// Each family is one pass over all sensors, since the exposition format wants the samples of a
// family together under its HELP and TYPE. A new family needs a loop of its own rather than a line
// in another's.
void write_sensor_families(MetricsWriter &w, const std::vector<SensorState> &sensors, const std::string &version) {
    using Type = MetricType;
    for (const station::Field &f : station::kFields) {
        const station::PrometheusGauge &g = f.prometheus;
        // A field without a family name is not exposed.
        if (g.family == nullptr) {
            continue;
        }
        w.family(g.family, Type::Gauge, g.help);
        for (const SensorState &s : sensors) {
            if (s.up && s.latest) {
                // f.value is a pointer to a member, so the field table picks which optional of the
                // latest sample is read. An absent or non-finite value writes no line, and the
                // scale is applied last: with a scale of 100, 1013.25 is written as 101325.
                if (const std::optional<double> &v = (*s.latest).*f.value; v && std::isfinite(*v)) {
                    w.value(sensor_label(s), *v * g.scale);
                }
            }
        }
    }
    w.family("bme680_gas_age_seconds", Type::Gauge, "Age of the reported gas resistance (measured every Nth sample).");
    for (const SensorState &s : sensors) {
        if (s.up && s.latest && s.gas_time) {
            // The age is taken against the latest sample, not against the present, so it stays
            // right in text that is rendered only when a sample comes. A sample at 1000 s with gas
            // measured at 970 s gives 30.
            w.value(sensor_label(s), unix_seconds(s.latest->time) - unix_seconds(*s.gas_time));
        }
    }
    w.family("bme680_air_quality_status", Type::Gauge,
             "1 for how far to trust the air-quality index (warming_up, burn_in, learning, ready), 0 for the "
             "others.");
    for (const SensorState &s : sensors) {
        if (s.up && s.latest && s.latest->air_quality_status) {
            // Each status gets its own series, so the one just left falls to 0 instead of
            // disappearing.
            for (const auto status : air_quality::kStatuses) {
                w.value(sensor_label(s) + ",status=\"" + air_quality::status_name(status) + "\"",
                        status == *s.latest->air_quality_status ? 1 : 0);
            }
        }
    }
    w.family("bme680_up", Type::Gauge, "1 when the last sample of the sensor succeeded, else 0.");
    for (const SensorState &s : sensors) {
        // Written for a sensor that is down as well, unlike the quantities above: the 0 is what
        // tells of it.
        w.value(sensor_label(s), s.up ? 1 : 0);
    }
    w.family("bme680_last_sample_timestamp_seconds", Type::Gauge, "Unix time of the last good sample.");
    for (const SensorState &s : sensors) {
        // This does not ask whether the sensor is up, so the time of the last good sample stays
        // visible through an outage.
        if (s.last_good) {
            w.value(sensor_label(s), unix_seconds(*s.last_good));
        }
    }
    w.family("bme680_samples_total", Type::Counter, "Good samples since the service started.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), static_cast<double>(s.samples_total));
    }
    w.family("bme680_history_left_out_total", Type::Counter,
             "Good samples left out of the history: dated before its newest, by a clock set back.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), static_cast<double>(s.history_left_out));
    }
    w.family("bme680_errors_total", Type::Counter, "Failed samples and set-ups since the service started, by kind.");
    for (const SensorState &s : sensors) {
        // Only the kinds present in the sensor's errors get a series; a kind that is not there is
        // absent, not 0.
        for (const auto &[kind, count] : s.errors) {
            w.value(sensor_label(s) + ",kind=\"" + escape_label(kind) + "\"", static_cast<double>(count));
        }
    }
    w.family("bme680_info", Type::Gauge, "Where each sensor is, and the service's version; always 1.");
    for (const SensorState &s : sensors) {
        w.value({{"sensor", s.name}, {"bus", s.bus}, {"address", s.address}, {"version", version}}, 1);
    }
}

void write_process_families(MetricsWriter &w, const ProcessMetrics &process, const std::string &version) {
    using Type = MetricType;
    w.family("bme680_build_info", Type::Gauge, "The service's version and compiler; always 1.");
    w.value({{"version", version}, {"compiler", __VERSION__}}, 1);
    w.family("process_cpu_seconds_total", Type::Counter, "Total user and system CPU time spent in seconds.");
    w.value("", process.cpu_seconds);
    w.family("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.");
    w.value("", process.resident_bytes);
    w.family("process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.");
    w.value("", process.virtual_bytes);
    w.family("process_start_time_seconds", Type::Gauge, "Start time of the process since unix epoch in seconds.");
    w.value("", process.start_time_seconds);
    w.family("process_open_fds", Type::Gauge, "Number of open file descriptors.");
    w.value("", process.open_fds);
    w.family("process_max_fds", Type::Gauge, "Maximum number of open file descriptors.");
    w.value("", process.max_fds);
}

void ServiceCollector::collect(MetricsWriter &w) const {
    // The process is read anew at each call. This collector says its figures move between samples,
    // so that happens at each refresh of the moving part too.
    write_process_families(w, read_process_metrics(), version_);
    w.family("bme680_sample_interval_seconds", MetricType::Gauge, "The sampling period (--interval).");
    w.value("", interval_s_);
}

// The process figures come in as an argument instead of being read here, so the output does not
// depend on the running process.
std::string render_metrics(const std::vector<SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version) {
    MetricsWriter w;
    write_sensor_families(w, sensors, version);
    write_process_families(w, process, version);
    return w.text();
}

namespace {

// The gzip trailer holds its numbers lowest byte first: 0x12345678 goes out as 78 56 34 12.
void put_le32(uint32_t v, std::string &out) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// `data` as stored deflate blocks, the last one final.
void stored_blocks(std::string_view data, std::string &out) {
    // A stored block gives its length in 16 bits, so longer data is split. 70000 bytes become a
    // block of 65535 marked 0 and one of 4465 marked 1, each with 5 bytes in front.
    constexpr std::size_t kMax = 65535;
    // The body runs at least once, so empty data still gives one empty final block; without it the
    // deflate stream would have no end.
    do {
        const std::size_t n = std::min(data.size(), kMax);
        const auto len = static_cast<uint16_t>(n);
        // The three header bits take a whole byte here, the rest being padding. That holds only
        // when the output so far ends on a byte boundary, as it does after the gzip header or a
        // sync flush.
        out += static_cast<char>(n == data.size() ? 1 : 0);  // BFINAL, BTYPE 00
        out += static_cast<char>(len & 0xFF);
        out += static_cast<char>(len >> 8);
        // The length is repeated with its bits inverted, as the format demands: 4465 is 0x1171,
        // giving 71 11 and then 8E EE.
        out += static_cast<char>(~len & 0xFF);
        out += static_cast<char>((~len >> 8) & 0xFF);
        out.append(data.substr(0, n));
        data.remove_prefix(n);
    } while (!data.empty());
}

// The gzip header: deflate, no name, no time, from Unix.
constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10};

uint32_t crc_of(std::string_view data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

std::shared_ptr<const ExpositionCache::Deflated> ExpositionCache::Part::deflate(Exposition format) const {
    const auto i = static_cast<std::size_t>(format);
    // Scrapes that ask for the same part at once wait here, and all but the first find the work
    // done. A failure is not kept, so the next call tries again.
    const std::lock_guard lock(deflating);
    if (deflated[i]) {
        return deflated[i];
    }
    auto d = std::make_shared<Deflated>();
    const std::string &data = text[i];
    d->size = data.size();
    z_stream z{};
    // The negative window size asks for raw deflate with a 32 KiB window and no wrapper, because
    // the gzip header and trailer are written by hand.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return nullptr;
    }
    // deflateBound() counts on a single finishing call; the 16 bytes more leave room for the empty
    // block that a sync flush adds.
    d->bytes.resize(kGzipHeader.size() + deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    d->bytes.replace(0, kGzipHeader.size(), kGzipHeader);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(d->bytes.data() + kGzipHeader.size());
    z.avail_out = static_cast<uInt>(d->bytes.size() - kGzipHeader.size());
    // A sync flush ends on a byte boundary without a final block: the rest
    // of the answer follows as stored blocks.
    const int done = ::deflate(&z, Z_SYNC_FLUSH);
    // Success means that all input was taken; anything less would leave out text that the size and
    // CRC in the trailer count.
    const bool ok = done == Z_OK && z.avail_in == 0;
    d->bytes.resize(d->bytes.size() - z.avail_out);
    deflateEnd(&z);
    if (!ok) {
        return nullptr;
    }
    deflated[i] = std::move(d);
    return deflated[i];
}

ExpositionCache::ExpositionCache(std::vector<const Collector *> collectors) : collectors_(std::move(collectors)) {
    // Worked out once, as the list does not change after construction. With no moving collector a
    // scrape never asks for a refresh.
    any_moving_ = std::any_of(collectors_.begin(), collectors_.end(),
                              [](const Collector *c) { return c->moves_between_samples(); });
}

ExpositionCache::~ExpositionCache() {
    // The thread uses the members, and destroying a std::thread that is still joinable ends the
    // program, so it is joined first.
    stop();
}

void ExpositionCache::start() {
    // The first rendering is made before the thread exists, so a scrape finds text as soon as
    // start() has returned.
    render();
    thread_ = std::thread([this] { run(); });
}

void ExpositionCache::stop() {
    // The flag is set before the wake, so the woken thread sees it. A second call, or one without
    // a start(), finds nothing to join.
    stop_ = true;
    clock_.wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ExpositionCache::changed() {
    // A flag and not a count: several changes before the thread gets to them cost one rendering.
    wanted_ = true;
    clock_.wake();
}

void ExpositionCache::run() {
    const auto woken = [this] { return stop_.load() || wanted_.load() || wanted_moving_.load(); };
    while (!stop_) {
        clock_.sleep_until(station::Clock::time_point::max(), woken);
        if (stop_) {
            return;
        }
        // The flag is cleared before rendering, not after: a change that comes while the
        // collectors run sets it again and leads to another pass instead of being lost.
        if (wanted_.exchange(false)) {
            // The whole rendering includes the moving part, so a request for that part alone is
            // met as well.
            wanted_moving_ = false;
            render();
        } else if (wanted_moving_.exchange(false)) {
            render_moving();
        }
    }
}

std::shared_ptr<const ExpositionCache::Part> ExpositionCache::render_part(bool moving) const {
    MetricsWriter w;
    // The collectors keep their order within a part. A collector's answer must not vary, or its
    // families could land in both parts or in neither.
    for (const Collector *c : collectors_) {
        if (c->moves_between_samples() == moving) {
            c->collect(w);
        }
    }
    auto part = std::make_shared<Part>();
    part->text[static_cast<std::size_t>(Exposition::Text)] = w.text();
    part->text[static_cast<std::size_t>(Exposition::OpenMetrics)] = w.openmetrics_body();
    for (std::size_t i = 0; i < 2; ++i) {
        part->crc[i] = crc_of(part->text[i]);
    }
    // Stamped once the figures are collected; for_scrape() measures the age of the moving part
    // from here.
    part->at = std::chrono::steady_clock::now();
    return part;
}

void ExpositionCache::render() {
    // Held from collecting through installing, so an older rendering cannot replace a newer one.
    const std::lock_guard one(rendering_);
    install(render_part(false), render_part(true));
    ++renders_;
}

void ExpositionCache::install(const std::shared_ptr<const Part> &sampled, const std::shared_ptr<const Part> &moving) {
    std::shared_ptr<const Part> now[2];
    {
        // The lock is released again before the texts are joined. The parts copied here cannot be
        // replaced meanwhile, because both callers hold rendering_.
        const std::lock_guard lock(pointer_);
        now[0] = sampled ? sampled : sampled_;
        now[1] = moving ? moving : moving_;
    }
    // Joined here, off the scrapes' way: one copy a rendering, not one a scrape.
    std::shared_ptr<const std::string> joined[2];
    uint32_t crc[2] = {};
    // With either part missing nothing is joined, and for_scrape() keeps answering null.
    for (std::size_t i = 0; i < 2 && now[0] && now[1]; ++i) {
        auto text = std::make_shared<std::string>();
        text->reserve(now[0]->text[i].size() + now[1]->text[i].size());
        text->append(now[0]->text[i]).append(now[1]->text[i]);
        // Carried on from the parts' own: the sample's part is summed once, not at every refresh.
        crc[i] = static_cast<uint32_t>(
            crc32_combine(now[0]->crc[i], now[1]->crc[i], static_cast<z_off_t>(now[1]->text[i].size())));
        joined[i] = std::move(text);
    }
    std::shared_ptr<const Part> old[2];
    std::shared_ptr<const std::string> old_joined[2];
    {
        // Parts, joined texts and CRCs change under one lock, so a scrape never pairs a text with
        // the CRC of another rendering.
        const std::lock_guard lock(pointer_);
        old[0] = std::exchange(sampled_, std::move(now[0]));
        old[1] = std::exchange(moving_, std::move(now[1]));
        for (std::size_t i = 0; i < 2; ++i) {
            old_joined[i] = std::exchange(joined_[i], std::move(joined[i]));
            joined_crc_[i] = crc[i];
        }
    }
    // The old ones go here, outside the lock, unless a scrape still holds them.
}

void ExpositionCache::render_moving() {
    const std::lock_guard one(rendering_);
    // The null keeps the sample's part, and with it the deflated form already made for it.
    install(nullptr, render_part(true));
    ++renders_;
}

std::pair<std::shared_ptr<const ExpositionCache::Part>, std::shared_ptr<const ExpositionCache::Part>>
ExpositionCache::current() const {
    // Both are copied under one lock, so they belong to the same installation.
    const std::lock_guard lock(pointer_);
    return {sampled_, moving_};
}

std::shared_ptr<const std::string> ExpositionCache::for_scrape(Exposition format, uint32_t *joined_crc,
                                                               std::shared_ptr<const Part> *sampled,
                                                               std::shared_ptr<const Part> *moving) {
    const auto i = static_cast<std::size_t>(format);
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const std::string> joined;
    bool due = false;
    {
        const std::lock_guard lock(pointer_);
        if (!sampled_ || !moving_ || !joined_[i]) {
            return nullptr;
        }
        joined = joined_[i];
        if (joined_crc != nullptr) {
            *joined_crc = joined_crc_[i];
        }
        if (sampled != nullptr) {
            *sampled = sampled_;
        }
        if (moving != nullptr) {
            *moving = moving_;
        }
        // An old part is still served: at 250 ms this scrape gets it as it is, and only a later
        // one sees the refreshed figures.
        due = any_moving_ && now - moving_->at >= kRefresh;
    }
    // Of the scrapes that find the part old, only the one that turns the flag on wakes the thread.
    // Nobody waits for the rendering.
    if (due && !wanted_moving_.exchange(true)) {
        clock_.wake();
    }
    return joined;
}

std::shared_ptr<const std::string> ExpositionCache::answer_shared(Exposition format, const LiveFamilies *live,
                                                                  std::string &tail) {
    auto joined = for_scrape(format);
    tail.clear();
    // Null here comes with an empty tail, without even the end marker, so the caller can tell that
    // nothing has been rendered.
    if (!joined) {
        return nullptr;
    }
    if (live != nullptr) {
        live->write(format, tail);
    }
    if (format == Exposition::OpenMetrics) {
        // The end marker must be the last line, so it is added per scrape after the live families
        // and is left out of the shared text.
        tail += MetricsWriter::kOpenMetricsEnd;
    }
    return joined;
}

void ExpositionCache::answer(Exposition format, const LiveFamilies *live, std::string &body) {
    std::string tail;
    const auto joined = answer_shared(format, live, tail);
    body.clear();
    if (joined) {
        body.reserve(joined->size() + tail.size());
        body.append(*joined).append(tail);
    }
}

std::shared_ptr<const std::string> ExpositionCache::answer_gzip_shared(Exposition format, const LiveFamilies *live,
                                                                       std::string &tail) {
    // A null result has two meanings, told apart by the tail: empty when nothing has been
    // rendered, a complete gzip member when the part could not be deflated.
    tail.clear();
    uint32_t crc = 0;
    std::shared_ptr<const Part> sampled;
    std::shared_ptr<const Part> moving;
    // The joined text is only tested here. Its CRC and the parts are wanted, and they match
    // because they are copied under the same lock.
    if (!for_scrape(format, &crc, &sampled, &moving)) {
        return nullptr;
    }
    const auto deflated = sampled->deflate(format);
    const auto i = static_cast<std::size_t>(format);
    // What follows the deflated part, stored; its CRC carries on from the
    // parts' own, so a scrape checksums only what it wrote itself.
    std::string rest;
    rest.reserve(moving->text[i].size() + 1024);
    if (!deflated) {
        // zlib could not deflate (out of memory): the whole answer stored.
        tail.append(kGzipHeader);
        // The sample's text goes in front, so the stored blocks hold the whole answer.
        rest = sampled->text[i];
    }
    rest += moving->text[i];
    // Everything up to here is covered by the joined CRC, whether or not the sample's text is in
    // rest; only what is written after it remains to be summed.
    const std::size_t rendered = rest.size();
    if (live != nullptr) {
        live->write(format, rest);
    }
    if (format == Exposition::OpenMetrics) {
        rest += MetricsWriter::kOpenMetricsEnd;
    }
    // The trailer counts uncompressed bytes over the whole member: 20000 deflated and 5000 in rest
    // give 25000. When nothing was deflated, rest already holds it all and this is 0.
    const std::size_t size0 = deflated ? deflated->size : 0;
    tail.reserve(tail.size() + rest.size() + 16 * (rest.size() / 65535 + 1) + 8);
    stored_blocks(rest, tail);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef *>(rest.data() + rendered), static_cast<uInt>(rest.size() - rendered)));
    put_le32(crc, tail);
    put_le32(static_cast<uint32_t>(size0 + rest.size()), tail);
    if (!deflated) {
        return nullptr;
    }
    // The header and the deflated part, held by the part that owns them.
    return {deflated, &deflated->bytes};
}

void ExpositionCache::answer_gzip(Exposition format, const LiveFamilies *live, std::string &body) {
    std::string tail;
    const auto head = answer_gzip_shared(format, live, tail);
    body.clear();
    // Without a head the tail is the entire answer, or empty when nothing has been rendered.
    if (head) {
        body.reserve(head->size() + tail.size());
        body.append(*head);
    }
    body.append(tail);
}

void HistoryCollector::collect(MetricsWriter &w) const {
    // Writes one family with a line per sensor, zeros included. The figure is asked for separately
    // for each family, so the three families are not one snapshot of the store.
    const auto each = [&](const char *name, const char *type, const char *help, auto figure) {
        w.family(name, type, help);
        for (const std::string &sensor : sensors_) {
            w.value({{"sensor", sensor}}, static_cast<double>(figure(sensor)));
        }
    };
    each("bme680_history_write_failures_total", "counter",
         "Appends to the history file that failed (a full or failing disk); retried with back-off.",
         [this](const std::string &s) { return store_.history_write_failures(s); });
    each("bme680_history_dropped_total", "counter",
         "Samples dropped, oldest first, while they waited too long for the history file.",
         [this](const std::string &s) { return store_.history_dropped(s); });
    each("bme680_history_pending_samples", "gauge", "Samples waiting for the history file.",
         [this](const std::string &s) { return store_.history_pending(s); });
}

}  // namespace bme680::outlets
