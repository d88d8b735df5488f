#include "outlets/collectors.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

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
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(paren + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            unsigned long long start_ticks = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
            if (error != std::errc{} || end != field.data() + field.size()) {
                return 0;
            }
            const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            return unix_seconds(service::Clock::now()) - uptime + static_cast<double>(start_ticks) / ticks;
        }
    }
    return 0;
}

}  // namespace

ProcessMetrics read_process_metrics() {
    ProcessMetrics p;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Read plainly: a stream's locale and buffers cost more than the read.
    char statm[128] = {};
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        if (std::fgets(statm, sizeof statm, f) != nullptr) {
            char *end = nullptr;
            size = std::strtoull(statm, &end, 10);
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
        p.max_fds = static_cast<double>(limit.rlim_cur);
    }
    return p;
}

void write_sensor_families(MetricsWriter &w, const std::vector<SensorState> &sensors, const std::string &version) {
    using Type = MetricType;
    for (const station::Field &f : station::kFields) {
        const station::PrometheusGauge &g = f.prometheus;
        if (g.family == nullptr) {
            continue;
        }
        w.family(g.family, Type::Gauge, g.help);
        for (const SensorState &s : sensors) {
            if (s.up && s.latest) {
                if (const std::optional<double> &v = (*s.latest).*f.value; v && std::isfinite(*v)) {
                    w.value(sensor_label(s), *v * g.scale);
                }
            }
        }
    }
    w.family("bme680_gas_age_seconds", Type::Gauge, "Age of the reported gas resistance (measured every Nth sample).");
    for (const SensorState &s : sensors) {
        if (s.up && s.latest && s.gas_time) {
            w.value(sensor_label(s), unix_seconds(s.latest->time) - unix_seconds(*s.gas_time));
        }
    }
    w.family("bme680_air_quality_status", Type::Gauge,
             "1 for how far to trust the air-quality index (warming_up, burn_in, learning, ready), 0 for the "
             "others.");
    for (const SensorState &s : sensors) {
        if (s.up && s.latest && s.latest->air_quality_status) {
            for (const auto status : air_quality::kStatuses) {
                w.value(sensor_label(s) + ",status=\"" + air_quality::status_name(status) + "\"",
                        status == *s.latest->air_quality_status ? 1 : 0);
            }
        }
    }
    w.family("bme680_up", Type::Gauge, "1 when the last sample of the sensor succeeded, else 0.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), s.up ? 1 : 0);
    }
    w.family("bme680_last_sample_timestamp_seconds", Type::Gauge, "Unix time of the last good sample.");
    for (const SensorState &s : sensors) {
        if (s.last_good) {
            w.value(sensor_label(s), unix_seconds(*s.last_good));
        }
    }
    w.family("bme680_samples_total", Type::Counter, "Good samples since the service started.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), static_cast<double>(s.samples_total));
    }
    w.family("bme680_errors_total", Type::Counter, "Failed samples and set-ups since the service started, by kind.");
    for (const SensorState &s : sensors) {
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
    write_process_families(w, read_process_metrics(), version_);
    w.family("bme680_sample_interval_seconds", MetricType::Gauge, "The sampling period (--interval).");
    w.value("", interval_s_);
}

std::string render_metrics(const std::vector<SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version) {
    MetricsWriter w;
    write_sensor_families(w, sensors, version);
    write_process_families(w, process, version);
    return w.text();
}

ExpositionCache::ExpositionCache(std::vector<const Collector *> collectors) : collectors_(std::move(collectors)) {}

ExpositionCache::~ExpositionCache() {
    stop();
}

void ExpositionCache::start() {
    render();
    thread_ = std::thread([this] { run(); });
}

void ExpositionCache::stop() {
    stop_ = true;
    clock_.wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ExpositionCache::changed() {
    wanted_ = true;
    clock_.wake();
}

void ExpositionCache::run() {
    const auto woken = [this] { return stop_.load() || wanted_.load(); };
    while (!stop_) {
        clock_.sleep_until(station::Clock::time_point::max(), woken);
        if (wanted_.exchange(false) && !stop_) {
            render();
        }
    }
}

void ExpositionCache::render() {
    const std::lock_guard one(rendering_);
    MetricsWriter w;
    for (const Collector *c : collectors_) {
        c->collect(w);
    }
    auto next = std::make_shared<Rendered>();
    next->text = w.text();
    next->openmetrics_body = w.openmetrics_body();
    next->at = std::chrono::steady_clock::now();
    std::shared_ptr<const Rendered> old;
    {
        const std::lock_guard lock(pointer_);
        old = std::exchange(current_, std::move(next));
    }
    ++renders_;
    // `old` goes here, outside the lock, unless a scrape still holds it.
}

std::shared_ptr<const ExpositionCache::Rendered> ExpositionCache::current() const {
    const std::lock_guard lock(pointer_);
    return current_;
}

void ExpositionCache::answer(Exposition format, const LiveFamilies *live, std::string &body) {
    const std::shared_ptr<const Rendered> now = current();
    if (!now) {
        return;
    }
    // Figures that move between samples (the outlets', the process's) are
    // rendered anew at most once a kRefresh, on the cache's thread.
    if (std::chrono::steady_clock::now() - now->at >= kRefresh && !wanted_.exchange(true)) {
        clock_.wake();
    }
    const std::string &rendered = format == Exposition::Text ? now->text : now->openmetrics_body;
    body.reserve(rendered.size() + 1024);
    body = rendered;
    if (live != nullptr) {
        live->write(format, body);
    }
    if (format == Exposition::OpenMetrics) {
        body += MetricsWriter::kOpenMetricsEnd;
    }
}

}  // namespace bme680::outlets
