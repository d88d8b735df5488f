// What /metrics exposes, part by part: each part of the service describes
// and collects its own families through one small interface, and the
// exposition is rendered from them once when something changed, then
// served many times.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/sampling.hpp"
#include "outlets/metrics.hpp"
#include "outlets/outlet.hpp"
#include "service/store.hpp"

namespace bme680::outlets {

// One part of the service's metrics: writes its families, # HELP and #
// TYPE included, into the writer. Called off the scraping thread, so it may
// take the locks of its own part.
class Collector {
public:
    Collector() = default;
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    virtual ~Collector() = default;
    virtual void collect(MetricsWriter &w) const = 0;
};

// Every sensor: each quantity of the field table, the gas age, the
// air-quality status, up, the last good sample, samples and errors, where
// it is. A quantity that is absent (skipped, invalid gas, sensor down) is
// left out, never written as 0.
void write_sensor_families(MetricsWriter &w, const std::vector<service::SensorState> &sensors,
                           const std::string &version);

class SensorCollector final : public Collector {
public:
    SensorCollector(const service::Store &store, std::string version) : store_(store), version_(std::move(version)) {}
    void collect(MetricsWriter &w) const override { write_sensor_families(w, store_.snapshot(), version_); }

private:
    const service::Store &store_;
    std::string version_;
};

// The process's own figures, read from /proc.
struct ProcessMetrics {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double start_time_seconds = 0;
    double open_fds = 0;
    double max_fds = 0;
};

ProcessMetrics read_process_metrics();

// The build and the process_* families.
void write_process_families(MetricsWriter &w, const ProcessMetrics &process, const std::string &version);

// The service's own: its build, its process and its sampling period.
class ServiceCollector final : public Collector {
public:
    ServiceCollector(std::string version, double interval_s) : version_(std::move(version)), interval_s_(interval_s) {}
    void collect(MetricsWriter &w) const override;

private:
    std::string version_;
    double interval_s_;
};

// An outlet's own families (Outlet::write_metrics).
class OutletCollector final : public Collector {
public:
    explicit OutletCollector(const Outlet &outlet) : outlet_(outlet) {}
    void collect(MetricsWriter &w) const override { outlet_.write_metrics(w); }

private:
    const Outlet &outlet_;
};

// The sensors' families, then the process's: what the golden file pins.
std::string render_metrics(const std::vector<service::SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version);

// The exposition, rendered ahead of the scrapes. The collectors render on a
// thread of its own: at once when changed() says a sample came (or a sensor
// failed), and when a scrape finds the rendering older than kRefresh: the
// outlets' and the process's figures move between samples (a queue drains
// just after a sample), so a scrape sees them as of its previous one, and
// they cost at most a rendering a kRefresh however fast the scrapes come.
// A scrape copies the rendered text and appends the live families (counters
// read at every request); it takes no lock that a collector, a disk write
// or an outlet can hold, only the one that guards the pointer to the
// current rendering, held to copy it.
class ExpositionCache {
public:
    static constexpr std::chrono::milliseconds kRefresh{100};

    // The collectors must outlive the cache.
    explicit ExpositionCache(std::vector<const Collector *> collectors);
    ~ExpositionCache();
    ExpositionCache(const ExpositionCache &) = delete;
    ExpositionCache &operator=(const ExpositionCache &) = delete;

    // Renders once, then starts the thread that renders anew.
    void start();
    void stop();
    // Something the collectors show has changed: render anew soon. Cheap,
    // from any thread.
    void changed();
    // The whole exposition in the format, the live families (null: none)
    // after the rendered ones.
    void answer(Exposition format, const LiveFamilies *live, std::string &body);

    struct Rendered {
        std::string text;
        std::string openmetrics_body;  // without # EOF: the live families follow
        std::chrono::steady_clock::time_point at;
    };
    // The current rendering; it stays valid for its holder after a new one
    // replaces it.
    [[nodiscard]] std::shared_ptr<const Rendered> current() const;
    // Renders in the caller's thread (start(), and tests).
    void render();
    // Renderings made so far.
    [[nodiscard]] uint64_t renders() const { return renders_.load(); }

private:
    void run();

    std::vector<const Collector *> collectors_;
    mutable std::mutex pointer_;  // held only to copy or replace current_
    std::shared_ptr<const Rendered> current_;
    std::mutex rendering_;  // one rendering at a time
    station::SteadyClock clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wanted_{false};
    std::atomic<uint64_t> renders_{0};
    std::thread thread_;
};

}  // namespace bme680::outlets
