#include "outlets/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

std::string metric_number(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
    }
    // As %.10g prints it, without printf's locale and parsing on every value.
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 10).ptr;
    return {text, end};
}

void MetricsWriter::family(const char *name, const char *type, const char *help) {
    out_ += std::string{"# HELP "} + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    name_ = name;
}

void MetricsWriter::value(const std::string &labels, double v) {
    out_ += name_;
    if (!labels.empty()) {
        out_ += '{';
        out_ += labels;
        out_ += '}';
    }
    out_ += ' ';
    out_ += metric_number(v);
    out_ += '\n';
}

std::string to_openmetrics(const std::string &text) {
    // A family's HELP comes just before its TYPE: the type decides the name.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    const auto ends_with = [](const std::string &s, std::string_view suffix) {
        return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string &help = lines[i];
        if (help.rfind("# HELP ", 0) != 0 || i + 1 == lines.size() || lines[i + 1].rfind("# TYPE ", 0) != 0) {
            out += help + "\n";
            continue;
        }
        const std::string &type_line = lines[++i];
        const std::size_t name_end = type_line.find(' ', 7);
        std::string name = type_line.substr(7, name_end - 7);
        const std::string type = type_line.substr(name_end + 1);
        if (type == "counter" && ends_with(name, "_total")) {
            name.resize(name.size() - 6);
        }
        const std::size_t help_end = help.find(' ', 7);
        out.append("# HELP ").append(name).append(help_end == std::string::npos ? "" : help.substr(help_end));
        out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    return out + "# EOF\n";
}

bool wants_openmetrics(const std::string &accept) {
    // Prometheus asks for it first when it can take it; a q of 0 refuses it.
    const std::size_t at = accept.find("application/openmetrics-text");
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t end = accept.find(',', at);
    const std::string part = accept.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return part.find("q=0,") == std::string::npos && part.find("q=0;") == std::string::npos &&
           !(part.size() >= 3 && part.compare(part.size() - 3, 3, "q=0") == 0);
}

std::string escape_label(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Field 22 of /proc/self/stat: start time in clock ticks after boot.
double process_start_time() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    if (std::getline(stat, line) && (uptime_file >> uptime)) {
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double start_ticks = 0;
        for (int i = 3; i <= 22 && (fields >> field); ++i) {
            if (i == 22) {
                start_ticks = std::stod(field);
            }
        }
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double now = unix_seconds(service::Clock::now());
        return now - uptime + start_ticks / ticks;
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

std::string render_metrics(const std::vector<SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version) {
    MetricsWriter w;
    for (const station::Field &f : station::kFields) {
        const station::PrometheusGauge &g = f.prometheus;
        if (g.family == nullptr) {
            continue;
        }
        w.family(g.family, "gauge", g.help);
        for (const SensorState &s : sensors) {
            if (s.up && s.latest) {
                if (const std::optional<double> &v = (*s.latest).*f.value; v && std::isfinite(*v)) {
                    w.value(sensor_label(s), *v * g.scale);
                }
            }
        }
    }
    w.family("bme680_gas_age_seconds", "gauge", "Age of the reported gas resistance (measured every Nth sample).");
    for (const SensorState &s : sensors) {
        if (s.up && s.latest && s.gas_time) {
            w.value(sensor_label(s), unix_seconds(s.latest->time) - unix_seconds(*s.gas_time));
        }
    }
    w.family("bme680_air_quality_status", "gauge",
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
    w.family("bme680_up", "gauge", "1 when the last sample of the sensor succeeded, else 0.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), s.up ? 1 : 0);
    }
    w.family("bme680_last_sample_timestamp_seconds", "gauge", "Unix time of the last good sample.");
    for (const SensorState &s : sensors) {
        if (s.last_good) {
            w.value(sensor_label(s), unix_seconds(*s.last_good));
        }
    }
    w.family("bme680_samples_total", "counter", "Good samples since the service started.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s), static_cast<double>(s.samples_total));
    }
    w.family("bme680_errors_total", "counter", "Failed samples and set-ups since the service started, by kind.");
    for (const SensorState &s : sensors) {
        for (const auto &[kind, count] : s.errors) {
            w.value(sensor_label(s) + ",kind=\"" + escape_label(kind) + "\"", static_cast<double>(count));
        }
    }
    w.family("bme680_info", "gauge", "Where each sensor is, and the service's version; always 1.");
    for (const SensorState &s : sensors) {
        w.value(sensor_label(s) + ",bus=\"" + escape_label(s.bus) + "\",address=\"" + escape_label(s.address) +
                    "\",version=\"" + escape_label(version) + "\"",
                1);
    }
    w.family("bme680_build_info", "gauge", "The service's version and compiler; always 1.");
    w.value("version=\"" + escape_label(version) + "\",compiler=\"" + escape_label(__VERSION__) + "\"", 1);
    w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.value("", process.cpu_seconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.value("", process.resident_bytes);
    w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.value("", process.virtual_bytes);
    w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.value("", process.start_time_seconds);
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.value("", process.open_fds);
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.value("", process.max_fds);
    return w.text();
}

}  // namespace bme680::outlets
