#include "serve/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bme680/station/file_lock.hpp"
#include "bme680/version.h"
#include "http/basic_auth.hpp"
#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "outlets/remote_write.hpp"
#include "serve/lifecycle.hpp"
#include "serve/routes.hpp"
#include "service/history_file.hpp"
#include "service/store.hpp"
#include "service/systemd_notify.hpp"

namespace bme680::serve {
namespace {

using station::Failure;
using std::chrono::milliseconds;

constexpr std::size_t kHistoryMin = 8640;     // 24 h at the default period
constexpr std::size_t kHistoryMax = 1 << 17;  // 5 MiB a sensor at most
constexpr double kHistoryFileSeconds = 7 * 24 * 3600;
constexpr std::size_t kHistoryFileMax = std::size_t{1} << 20;  // 40 MiB a sensor at most

double interval_of(const Config &c) {
    return std::chrono::duration<double>(c.plan.period).count();
}

// The store, with each sensor's history read back from its file before the
// first sample.
std::optional<Failure> open_history(const Config &c, service::Store &store) {
    if (c.history.empty()) {
        return std::nullopt;
    }
    const std::size_t keep =
        service::history_points_for(kHistoryFileSeconds, interval_of(c), kHistoryMin, kHistoryFileMax);
    for (const service::SensorSpec &s : c.sensors) {
        auto read = service::HistoryFile::open(service::state_path_for(c.history, s.name), keep);
        if (!read) {
            return read.failure();
        }
        store.keep_history(s.name, std::make_unique<service::HistoryFile>(std::move(read.value().file)),
                           read.value().points);
    }
    return std::nullopt;
}

// Each sensor's air-quality state file locked for as long as the service
// runs: a second service on the same state would overwrite its baseline.
std::optional<Failure> lock_state(const Config &c, std::vector<station::FileLock> &locks) {
    if (c.plan.state_path.empty()) {
        return std::nullopt;
    }
    for (const service::SensorSpec &s : c.sensors) {
        auto lock = station::FileLock::take(service::state_path_for(c.plan.state_path, s.name), "the state file");
        if (!lock) {
            return lock.failure();
        }
        locks.push_back(std::move(lock.value()));
    }
    return std::nullopt;
}

// Where an outlet keeps its queue across a stop: beside the history (else
// the state), as NAME.queue there; none when neither is kept or their
// folder depends on the sensor. Another service with its own files in the
// same folder may hold that one: then NAME-2.queue, NAME-3.queue... (what
// a queue holds says where it goes, whichever service sends it).
std::string queue_file(const Config &c, const std::string &name) {
    constexpr int kQueueFiles = 16;
    const std::string &beside = !c.history.empty() ? c.history : c.plan.state_path;
    const auto slash = beside.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash);
    if (beside.empty() || folder.find("{sensor}") != std::string::npos) {
        return "";
    }
    std::string first = folder + "/" + name + ".queue";
    for (int k = 1; k <= kQueueFiles; ++k) {
        std::string path = first;
        if (k > 1) {
            path = folder;
            path.append("/").append(name).append("-").append(std::to_string(k)).append(".queue");
        }
        // Tried, and let go for the outlet to take; never one that no service
        // has locked (nothing is made beside a file that may not be ours),
        // nor one that fails otherwise than by another's lock: the outlet
        // tells why.
        if (::access(station::FileLock::lock_path(path).c_str(), F_OK) != 0) {
            return path;
        }
        const auto free = station::FileLock::take(path, "the queue");
        if (free.ok() || free.failure().error_number != EWOULDBLOCK) {
            if (k > 1) {
                std::string told = first;
                told.append(" is another service's: this one keeps its ")
                    .append(name)
                    .append(" queue in ")
                    .append(path);
                station::log(station::Priority::Info, told);
            }
            return path;
        }
    }
    return first;  // every one taken: the outlet says by whom
}

// The outlets, started; none waits for its server. `mqtt` is the MQTT
// publisher, whose login is checked once HTTP answers.
std::optional<Failure> start_outlets(const Config &c, const std::atomic<outlets::ExpositionCache *> &exposition,
                                     std::vector<std::unique_ptr<outlets::Outlet>> &out,
                                     outlets::MqttPublisher *&mqtt) {
    if (c.mqtt) {
        outlets::MqttOptions options = *c.mqtt;
        options.queue_file = queue_file(c, "mqtt");
        // What this run retains, beside its own queue (a second service in the
        // folder, with a node of its own, keeps its own list).
        if (options.queue_file.ends_with(".queue")) {
            options.retained_file = options.queue_file.substr(0, options.queue_file.size() - 6) + ".retained";
        }
        auto publisher = std::make_unique<outlets::MqttPublisher>(std::move(options));
        if (auto f = publisher->start()) {
            return f;
        }
        mqtt = publisher.get();
        out.push_back(std::move(publisher));
    }
    if (c.influx) {
        outlets::InfluxOptions options = *c.influx;
        options.queue_file = queue_file(c, "influx");
        auto influx = std::make_unique<outlets::InfluxWriter>(std::move(options));
        if (auto f = influx->start()) {
            return f;
        }
        out.push_back(std::move(influx));
    }
    if (c.remote_write) {
        outlets::RemoteWriteOptions options = *c.remote_write;
        options.queue_file = queue_file(c, "remote-write");
        // What /metrics has beside the samples' own families (the service's
        // and the outlets' figures), as the cache last rendered it.
        options.exposition = [&exposition] {
            std::string body;
            if (outlets::ExpositionCache *cache = exposition.load()) {
                cache->answer(outlets::Exposition::Text, nullptr, body);
            }
            return body;
        };
        auto writer = std::make_unique<outlets::RemoteWriter>(std::move(options));
        if (auto f = writer->start()) {
            return f;
        }
        out.push_back(std::move(writer));
    }
    return std::nullopt;
}

// HTTP on a thread of its own, which says when it has ended: at a stop,
// clients that hold their connections are not waited for long.
class HttpService {
public:
    HttpService(const Config &c, const service::Store &store, outlets::ExpositionCache &metrics) : config_(c) {
        add_routes(dispatcher_, store, interval_of(c), metrics, view_);
    }
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;
    ~HttpService() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // With the logins the process before a reload had verified.
    std::optional<Failure> start(const std::vector<std::string> &handed_over) {
        for (const std::string &w : config_.web.warnings) {
            station::warn(w);
        }
        if (!config_.web.users.empty()) {
            auto auth = http::make_basic_auth(config_.web.users);
            if (!auth) {
                return Failure{auth.failure().code, "--web-config: " + auth.failure().message};
            }
            auth.value()->restore(handed_over);
            dispatcher_.protect(std::move(auth.value()));
        }
        http::Limits limits;
        limits.max_connections = connections_room(limits.max_connections);
        const http::Endpoint endpoint{config_.listen.host, config_.listen.port};
        auto front = config_.web.tls ? http::make_tls_front(endpoint, dispatcher_, limits, *config_.web.tls)
                                     : http::make_plain_front(endpoint, dispatcher_, limits);
        if (!front) {
            return Failure{front.failure().code,
                           "cannot listen on " + config_.listen_text + ": " + front.failure().message};
        }
        front_ = std::move(front.value());
        view_.metrics = http_families(front_->stats(), dispatcher_);  // before the front answers
        thread_ = std::thread([this] {
            front_->run();
            const std::lock_guard lock(mutex_);
            done_ = true;
            ended_.notify_all();
        });
        return std::nullopt;
    }

    // What the next process takes over at a reload.
    [[nodiscard]] std::vector<std::string> handover() const {
        const http::Authenticator *auth = dispatcher_.authenticator();
        return auth != nullptr ? auth->remembered() : std::vector<std::string>{};
    }

    [[nodiscard]] int port() const { return front_->port(); }
    // ADDRESS:PORT as it listens, the port the one it got.
    [[nodiscard]] std::string where() const {
        const std::string &host = config_.listen.host;
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(front_->port());
    }
    // Whether the front's loop answered the last ping within `within`; pings again.
    bool turning(std::chrono::steady_clock::duration within) {
        const bool turns = std::chrono::steady_clock::now() - front_->turned() < within;
        front_->ping();
        return turns;
    }

    // Within 1.2 s whatever clients do: half a second for the answers in
    // flight, then the connections still held are left to the exit. False
    // when the thread was left running.
    bool stop() {
        front_->stop(milliseconds(500));
        bool ended = false;
        {
            std::unique_lock lock(mutex_);
            ended = ended_.wait_for(lock, milliseconds(700), [this] { return done_; });
        }
        dispatcher_.shutdown();
        if (!ended) {
            station::log(station::Priority::Info, "connections still open are closed with the process");
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

private:
    const Config &config_;
    http::Dispatcher dispatcher_;
    FrontView view_;
    std::unique_ptr<http::Front> front_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Each bus's sampling thread stopped within 0.8 s: a sample in flight
// finishes if it can in time, else it is abandoned with the process. False
// when it was.
bool stop_sampling(std::vector<std::unique_ptr<service::BusRunner>> &runners) {
    std::mutex mutex;
    std::condition_variable done;
    bool stopped = false;
    std::thread stopper([&] {
        for (auto &r : runners) {
            r->stop();
        }
        const std::lock_guard lock(mutex);
        stopped = true;
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        done.wait_for(lock, milliseconds(800), [&] { return stopped; });
    }
    if (!stopped) {
        // The exec or the exit ends the thread in the sample; the outlets
        // still get their offline message and their flush.
        station::log(station::Priority::Warning, "a sample in flight is abandoned");
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}

// Stops the outlets when it goes, whatever way the function ends.
struct StopFirst {
    explicit StopFirst(std::vector<std::unique_ptr<outlets::Outlet>> &list) : outlets(list) {}
    std::vector<std::unique_ptr<outlets::Outlet>> &outlets;
    StopFirst(const StopFirst &) = delete;
    StopFirst &operator=(const StopFirst &) = delete;
    ~StopFirst() {
        for (const auto &outlet : outlets) {
            outlet->stop(milliseconds(0));
        }
    }
};

}  // namespace

std::optional<Failure> run(Config config, char **argv) {
    // Every thread started from here on inherits the signals blocked.
    const sigset_t signals = block_signals();
    (void)executable();  // resolved while it is the one that started
    const std::vector<std::string> handed_over = take_handover();

    std::vector<std::string> names;
    for (const service::SensorSpec &s : config.sensors) {
        names.push_back(s.name);
    }
    const double interval_s = interval_of(config);
    service::Store store(names,
                         service::history_points_for(service::kHistorySeconds, interval_s, kHistoryMin, kHistoryMax));
    std::vector<station::FileLock> state_locks;
    if (auto f = lock_state(config, state_locks)) {
        return f;
    }
    if (auto f = open_history(config, store)) {
        return f;
    }
    std::vector<std::unique_ptr<outlets::Outlet>> outlets;
    // The remote writer reads the exposition, which is made after the outlets.
    std::atomic<outlets::ExpositionCache *> exposition{nullptr};
    outlets::MqttPublisher *mqtt = nullptr;
    if (auto f = start_outlets(config, exposition, outlets, mqtt)) {
        return f;
    }
    store.on_sample([&outlets](const std::string &sensor, const station::Sample &sample) {
        for (const auto &outlet : outlets) {
            outlet->take(sensor, sample);
        }
    });
    // /metrics, rendered when a sample comes and served as rendered: the
    // sensors, the service's own, each outlet's.
    const outlets::SensorCollector sensors(store, BME680_VERSION);
    const outlets::ServiceCollector itself(BME680_VERSION, interval_s);
    std::vector<std::unique_ptr<outlets::OutletCollector>> outlet_collectors;
    std::vector<const outlets::Collector *> collectors{&sensors, &itself};
    const outlets::HistoryCollector history(store, names);
    if (!config.history.empty()) {
        collectors.push_back(&history);
    }
    for (const auto &outlet : outlets) {
        collectors.push_back(outlet_collectors.emplace_back(std::make_unique<outlets::OutletCollector>(*outlet)).get());
    }
    outlets::ExpositionCache metrics(std::move(collectors));
    metrics.start();
    exposition = &metrics;
    // On every way out the outlets stop before the cache goes: the remote
    // writer reads it.
    const StopFirst outlets_stop_first{outlets};
    auto http = std::make_unique<HttpService>(config, store, metrics);
    if (auto f = http->start(handed_over)) {
        return f;
    }

    std::vector<std::unique_ptr<service::BusRunner>> runners;
    for (std::vector<service::SensorSpec> &group : service::group_by_bus(config.sensors)) {
        runners.push_back(std::make_unique<service::BusRunner>(std::move(group), config.plan, store));
        runners.back()->on_sampled([&metrics] { metrics.changed(); });
        runners.back()->start();
    }
    char every[32];
    std::snprintf(every, sizeof every, "%g", interval_s);
    station::log(station::Priority::Info, "serving " + std::to_string(config.sensors.size()) + " sensor" +
                                              (config.sensors.size() == 1 ? "" : "s") + " on " +
                                              (config.web.tls ? "https" : "http") + "://" + http->where() + "/ every " +
                                              every + " s" + (config.web.users.empty() ? "" : ", with passwords"));
    service::notify_systemd("READY=1");

    // A refused MQTT login ends the service; HTTP answers while the broker
    // is waited for.
    std::optional<Failure> refused = mqtt != nullptr ? mqtt->check_login(milliseconds(5000)) : std::nullopt;
    const int received = refused ? SIGTERM : wait_for_signal(signals, argv, http->port(), [&](const Watchdog &w) {
        // Fed only while no sampling thread is stuck in a sample and HTTP
        // turns: a wedged bus lets the watchdog lapse, and systemd restarts
        // the service.
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::max<std::chrono::microseconds>(w.half, milliseconds(config.plan.settings.heater_ms + 2000)));
        const bool sampling =
            std::all_of(runners.begin(), runners.end(), [&limit](const auto &r) { return r->alive(limit); });
        const bool serving = http->turning(2 * w.tick + milliseconds(500));
        return sampling && serving;
    });
    service::notify_systemd(received == SIGHUP ? "RELOADING=1" : "STOPPING=1");

    // Within two seconds whatever clients do: HTTP first, then sampling,
    // then the outlets' goodbyes and flushes.
    const bool http_ended = http->stop();
    const bool sampling_ended = stop_sampling(runners);
    metrics.stop();
    // A stalled disk holds up the stop by a second at most.
    const bool history_ended = store.close_history(milliseconds(1000));
    for (const auto &outlet : outlets) {
        outlet->stop(milliseconds(300));
    }
    if (received == SIGHUP) {
        station::log(station::Priority::Notice, "SIGHUP: starting again with the configuration as it is now");
        // The signals stay blocked across the exec: one that comes meanwhile
        // (a second SIGHUP, a SIGTERM) waits, pending, for the new process's
        // own loop instead of ending it with the default action.
        return restart(argv, http->handover());
    }
    if (!refused) {
        station::log(station::Priority::Info, "stopped");
    }
    if (!http_ended || !sampling_ended || !history_ended) {
        // Threads still run on objects of this function: no unwinding.
        if (refused) {
            station::log(station::Priority::Error, refused->message);
        }
        std::fflush(stderr);
        std::_Exit(refused ? refused->code : station::kOk);
    }
    return refused;
}

}  // namespace bme680::serve
