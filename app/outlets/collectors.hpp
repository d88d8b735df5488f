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
    // Whether its figures move between samples (an outlet's queue, the
    // process's CPU time) rather than only when a sample comes.
    [[nodiscard]] virtual bool moves_between_samples() const { return false; }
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
    [[nodiscard]] bool moves_between_samples() const override { return true; }

private:
    std::string version_;
    double interval_s_;
};

// An outlet's own families (Outlet::write_metrics).
class OutletCollector final : public Collector {
public:
    explicit OutletCollector(const Outlet &outlet) : outlet_(outlet) {}
    void collect(MetricsWriter &w) const override { outlet_.write_metrics(w); }
    [[nodiscard]] bool moves_between_samples() const override { return true; }

private:
    const Outlet &outlet_;
};

// The history files' own figures, for a service that keeps them: appends
// that failed (a full or failing disk), points dropped while they waited,
// points waiting now.
class HistoryCollector final : public Collector {
public:
    HistoryCollector(const service::Store &store, std::vector<std::string> sensors)
        : store_(store), sensors_(std::move(sensors)) {}
    void collect(MetricsWriter &w) const override;
    [[nodiscard]] bool moves_between_samples() const override { return true; }

private:
    const service::Store &store_;
    std::vector<std::string> sensors_;
};

// The sensors' families, then the process's: what the golden file pins.
std::string render_metrics(const std::vector<service::SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version);

// The exposition, rendered ahead of the scrapes, in two parts: what
// changes with the samples (the sensors', from collectors that say so), and
// what moves between them (the process's, the outlets': a queue drains just
// after a sample). A thread of the cache's own renders both when changed()
// says a sample came (or a sensor failed), and the moving part again when a
// scrape finds it older than kRefresh: a scrape sees those figures as of
// its previous one, and however fast scrapes come they cost at most one
// small rendering a kRefresh.
//
// Each rendering also joins the parts, once per format, into the text a
// scrape sends as it is: a scrape shares that buffer (its answer holds a
// reference, so a new rendering never pulls it from under a slow client)
// and writes only a small tail of its own, the live families (counters
// read at every request). With gzip, the sample's part is deflated once, by
// the first scrape that asks, and shared the same way; the rest follows it
// as a stored block in the same gzip member. A scrape takes no lock that a
// collector, a disk write or an outlet can hold: only the one that guards
// the pointers to the current parts, held to copy them, and the one of a
// part's deflating.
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
    // after the rendered ones; gzip: as one gzip member.
    void answer(Exposition format, const LiveFamilies *live, std::string &body);
    void answer_gzip(Exposition format, const LiveFamilies *live, std::string &body);
    // The same as a scrape sends it: the shared part (null: none), to be
    // followed by what is written into `tail`.
    std::shared_ptr<const std::string> answer_shared(Exposition format, const LiveFamilies *live, std::string &tail);
    std::shared_ptr<const std::string> answer_gzip_shared(Exposition format, const LiveFamilies *live,
                                                          std::string &tail);

    // Renders in the caller's thread (start(), and tests).
    void render();
    // Renderings made so far, of the whole or of the moving part.
    [[nodiscard]] uint64_t renders() const { return renders_.load(); }

    struct Deflated {
        std::string bytes;  // a gzip header, then raw deflate, not final, ending on a byte boundary
        std::size_t size = 0;
    };
    struct Part {
        std::string text[2];   // by Exposition; OpenMetrics without # EOF
        uint32_t crc[2] = {};  // of each text, for the gzip trailer of what joins them
        std::chrono::steady_clock::time_point at;
        mutable std::mutex deflating;
        mutable std::shared_ptr<const Deflated> deflated[2];
        [[nodiscard]] std::shared_ptr<const Deflated> deflate(Exposition format) const;
    };
    // The current parts; they stay valid for their holder after new ones
    // replace them.
    [[nodiscard]] std::pair<std::shared_ptr<const Part>, std::shared_ptr<const Part>> current() const;

private:
    void run();
    std::shared_ptr<const Part> render_part(bool moving) const;
    void render_moving();
    // The joined text for a scrape (null: nothing rendered yet), its CRC and,
    // where asked, the parts themselves; a refresh of the moving part asked
    // for when due. A plain scrape takes the text alone.
    std::shared_ptr<const std::string> for_scrape(Exposition format, uint32_t *joined_crc = nullptr,
                                                  std::shared_ptr<const Part> *sampled = nullptr,
                                                  std::shared_ptr<const Part> *moving = nullptr);
    // Replaces the parts (null: kept) and their joined texts.
    void install(const std::shared_ptr<const Part> &sampled, const std::shared_ptr<const Part> &moving);

    std::vector<const Collector *> collectors_;
    bool any_moving_ = false;
    mutable std::mutex pointer_;  // held only to copy or replace the parts
    std::shared_ptr<const Part> sampled_;
    std::shared_ptr<const Part> moving_;
    std::shared_ptr<const std::string> joined_[2];  // by Exposition: the two parts' texts, one after the other
    uint32_t joined_crc_[2] = {};                   // their CRC-32, which a gzipped scrape carries on from
    std::mutex rendering_;                          // one rendering at a time
    station::SteadyClock clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wanted_{false};         // the whole
    std::atomic<bool> wanted_moving_{false};  // the moving part
    std::atomic<uint64_t> renders_{0};
    std::thread thread_;
};

}  // namespace bme680::outlets
