/*
 * Reads --sensor texts into specs, groups the specs by bus, and samples each group on one thread.
 * The loop takes the sensor with the earliest due time, sleeps until then, opens it if it is
 * closed, measures, and hands the finished sample to the store. A failure to open or to measure
 * goes through failed(), which drops the open sensor and puts its due time off by the back-off.
 * The sensor entries have no lock: the sampling thread uses them from start() until stop() has
 * joined it, while stop_ and sampling_since_ are atomics because other threads touch them.
 */
#include "service/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "bme680/linux/linux_bus.hpp"
#include "bme680/station/failure.hpp"
#include "bme680/station/numbers.hpp"

namespace bme680::service {
namespace {

// The ranges are spelled out because isalnum() would follow the locale. The limit of 64 counts
// bytes, and the bytes of a non-ASCII letter are refused.
bool valid_name(const std::string &n) {
    return !n.empty() && n.size() <= 64 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ' ' || c == ',';
    });
}

}  // namespace

station::Result<SensorSpec> parse_sensor_spec(const std::string &text) {
    // The first '=' splits the text, so later ones stay in the target: "a=spi:/x=1" gives the name
    // "a" and the path "/x=1".
    const auto eq = text.find('=');
    const station::Failure usage{station::kUsage,
                                 "--sensor: '" + text + "' is not NAME=i2c:BUS[:ADDRESS], NAME=spi:PATH or NAME=sim"};
    if (eq == std::string::npos) {
        return usage;
    }
    SensorSpec out;
    out.name = text.substr(0, eq);
    if (!valid_name(out.name)) {
        return station::Failure{station::kUsage,
                                "--sensor: the name '" + out.name +
                                    "' must be 1 to 64 letters, digits, spaces or any of _ - . , (it becomes a "
                                    "metric label)"};
    }
    const std::string what = text.substr(eq + 1);
    if (what == "sim") {
        out.target.kind = station::SensorTarget::Kind::Simulated;
        return out;
    }
    if (what.rfind("spi:", 0) == 0 && what.size() > 4) {
        out.target.kind = station::SensorTarget::Kind::Spi;
        out.target.spi_path = what.substr(4);
        return out;
    }
    if (what.rfind("i2c:", 0) == 0 && what.size() > 4) {
        out.target.kind = station::SensorTarget::Kind::I2c;
        const std::string rest = what.substr(4);
        // Without a colon, substr(0, npos) takes the whole rest as the bus. "1:0x76" gives bus "1"
        // and address "0x76", while ":0x76" gives an empty bus and is refused.
        const auto colon = rest.find(':');
        out.target.bus = rest.substr(0, colon);
        if (out.target.bus.empty()) {
            return usage;
        }
        if (colon != std::string::npos) {
            const std::string address = rest.substr(colon + 1);
            // "auto" leaves the target's default address in place, just as leaving the address out
            // does.
            if (address != "auto") {
                const auto a = station::parse_i2c_address("--sensor " + out.name, address);
                if (!a) {
                    return a.failure();
                }
                out.target.address = a.value();
            }
        }
        return out;
    }
    return usage;
}

std::string error_kind(const station::Failure &f) {
    // The kind is looked at before the code, so a wrong chip gets its own label whatever code the
    // failure carries.
    if (f.kind == ErrorKind::WrongChip) {
        return "wrong_chip";
    }
    switch (f.code) {
        case station::kNoDevice:
            return "no_device";
        case station::kNoData:
            return "no_data";
        case station::kPermission:
            return "permission";
        case station::kIoError:
            return "io";
        default:
            return "other";
    }
}

std::vector<std::vector<SensorSpec>> group_by_bus(const std::vector<SensorSpec> &sensors) {
    // Maps a bus key to its position in groups, so that the groups keep the order in which their
    // buses first appear, not the map's sorted order.
    std::map<std::string, std::size_t> index;
    std::vector<std::vector<SensorSpec>> groups;
    for (const SensorSpec &s : sensors) {
        std::string key;
        switch (s.target.kind) {
            case station::SensorTarget::Kind::I2c:
                key = "i2c:" + linux_bus::i2c_bus_path(s.target.bus);
                break;
            case station::SensorTarget::Kind::Spi:
                key = "spi:" + s.target.spi_path;
                break;
            case station::SensorTarget::Kind::Simulated:
                key = "sim:" + s.name;
                break;
        }
        // emplace() leaves an existing key alone and returns its entry. Sensors A, B and C on
        // buses 1, 2 and 1 get positions 0, 1 and 0, which makes the groups {A, C} and {B}.
        const auto [it, added] = index.emplace(key, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[it->second].push_back(s);
    }
    return groups;
}

std::string state_path_for(const std::string &pattern, const std::string &sensor) {
    std::string path = pattern;
    const std::string placeholder = "{sensor}";
    // The search goes on after the inserted name, not inside it, so the loop ends even for a name
    // that contains the placeholder.
    for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + sensor.size())) {
        path.replace(at, placeholder.size(), sensor);
    }
    return path;
}

// clock_ may refer to *own_clock_, so own_clock_ has to stay declared before it in the class:
// members are initialized in that order.
BusRunner::BusRunner(std::vector<SensorSpec> sensors, const SamplingPlan &plan, Store &store, station::Clock *clock)
    : plan_(plan),
      store_(store),
      own_clock_(clock == nullptr ? std::make_unique<station::SteadyClock>() : nullptr),
      clock_(clock == nullptr ? *own_clock_ : *clock) {
    const auto now = clock_.now();
    for (SensorSpec &spec : sensors) {
        Sensor s;
        s.spec = std::move(spec);
        s.due = now;
        s.pipeline = station::SamplePipeline{plan.settings, plan.corrections, plan.gas_every};
        s.backoff = station::Backoff{plan.backoff_first, plan.backoff_max};
        sensors_.push_back(std::move(s));
    }
}

// Destroying a std::thread that is still joinable would terminate the program, so the thread is
// joined here if stop() was not called before.
BusRunner::~BusRunner() {
    stop();
}

void BusRunner::start() {
    thread_ = std::thread([this] { run(); });
}

void BusRunner::stop() {
    // The flag is set before the wake, so that the sleeper finds it set when it looks. A clock
    // passed in by the caller is not woken here.
    stop_ = true;
    if (own_clock_) {
        own_clock_->wake();
    }
    if (thread_.joinable()) {
        thread_.join();
        // Saved only after the join, when the sampling thread can no longer touch the sensors. A
        // second stop() finds nothing to join and skips this.
        for (Sensor &s : sensors_) {
            save_state(s, true);
        }
    }
}

void BusRunner::save_state(Sensor &s, bool force) {
    if (!s.air) {
        return;
    }
    // A failure that repeats is told once while sampling, and again at the end.
    if (const auto wrong = s.air->save(station::unix_ms(Clock::now()), force)) {
        if (force || wrong->message != s.air_error) {
            station::warn("sensor " + s.spec.name + ": " + wrong->message);
        }
        s.air_error = wrong->message;
    }
}

bool BusRunner::alive(std::chrono::steady_clock::duration limit) const {
    // Read once into a local: if the sample ended between two reads, the second would give 0 and
    // the idle runner would seem stuck.
    const int64_t since = sampling_since_;
    return since == 0 || clock_.now().time_since_epoch().count() - since < limit.count();
}

void BusRunner::run() {
    const auto stopping = [this] { return stop_.load(); };
    while (!stop_) {
        // Of sensors due at the same time, min_element picks the first in the list, so the first
        // round follows the configured order.
        auto next = std::min_element(sensors_.begin(), sensors_.end(),
                                     [](const Sensor &a, const Sensor &b) { return a.due < b.due; });
        if (next == sensors_.end()) {
            return;
        }
        clock_.sleep_until(next->due, stopping);
        if (stop_) {
            return;
        }
        // A sleep that ended early takes no sample; the loop picks the earliest sensor again and
        // sleeps on.
        if (clock_.now() < next->due) {
            continue;
        }
        // At least 1, because 0 means that no sample is in progress and a replaced clock may start
        // at 0.
        sampling_since_ = std::max<int64_t>(1, clock_.now().time_since_epoch().count());
        sample(*next);
        sampling_since_ = 0;
        if (on_sampled_) {
            on_sampled_();
        }
    }
}

// Does its work only when the sensor is closed, so a swapped chip is noticed at the first opening
// after a failure. The tracker is made here because it needs the calibration of the opened chip;
// its start-up warnings are logged and do not fail the opening.
std::optional<station::Failure> BusRunner::ensure_open(Sensor &s) {
    if (s.open.sensor) {
        return std::nullopt;
    }
    s.open = station::OpenSensor{};
    if (auto f = station::open_sensor(s.spec.target, s.open)) {
        // Drops whatever a failed attempt left behind, so that the next one starts from an empty
        // state.
        s.open = station::OpenSensor{};
        return f;
    }
    const bool spi = s.open.bus->kind() == BUS_SPI;
    store_.set_location(s.spec.name, s.open.bus_name, spi ? "" : hex_byte(s.open.address));
    // The estimate goes on across outages (a long one warms up again), but
    // not across a swap: another chip has a baseline of its own.
    const bme680_calibration &calibration = s.open.sensor->device().calib;
    if (s.air && s.air->sensor() != air_quality::sensor_identity(calibration)) {
        station::log(station::Priority::Notice, "sensor " + s.spec.name + " is another chip now (" +
                                                    air_quality::sensor_identity(calibration) +
                                                    "): its air quality is learned anew");
        save_state(s, true);  // the old chip's baseline, before the new one replaces it
        s.air.reset();
    }
    if (plan_.settings.gas && !s.air) {
        s.air.emplace(plan_.state_path.empty() ? "" : state_path_for(plan_.state_path, s.spec.name), plan_.aq_window_s);
        s.air->set_estimates(plan_.estimates);
        for (const std::string &warning :
             s.air->start(calibration, s.pipeline.settings(), station::unix_ms(Clock::now()))) {
            station::warn("sensor " + s.spec.name + ": " + warning);
        }
    }
    return std::nullopt;
}

void BusRunner::failed(Sensor &s, const station::Failure &f) {
    if (!s.backoff.failing()) {  // the first failure after a good sample, or at start
        station::log(station::Priority::Warning, "sensor " + s.spec.name + " is down: " + f.message);
    }
    store_.sample_failed(s.spec.name, error_kind(f), f.message);
    s.open = station::OpenSensor{};  // set up again from scratch when it answers
    // Counted from now, not from the missed due time; with the plan's defaults the wait starts
    // from 1 s and is capped at 60 s.
    s.due = clock_.now() + s.backoff.next();
}

void BusRunner::sample(Sensor &s) {
    const auto scheduled = s.due;
    // Counts attempts, so a failed opening uses up a number too and before_sample may see gaps.
    const uint64_t n = s.taken++;
    if (auto f = ensure_open(s)) {
        failed(s, *f);
        return;
    }
    if (s.open.before_sample) {
        s.open.before_sample(n);
    }
    const Settings use = s.pipeline.next_settings();
    // Taken before measure(), so the sample carries the time its measurement began.
    const auto time = Clock::now();
    const auto m = s.open.sensor->measure(use);
    // The bus device stays closed between samples, so that its driver can be
    // unloaded and loaded again while the service runs.
    s.open.bus->release();
    if (!m) {
        failed(s, station::failure_for(m.error(), s.open));
        return;
    }
    const station::Sample sample = s.pipeline.finish(use, m.value(), time, s.air ? &*s.air : nullptr);
    if (s.air) {
        save_state(s, false);
    }
    // Has to be asked before reset() clears the failing state. The count of 1 covers a sensor that
    // works at once and so never failed.
    if (s.backoff.failing() || s.pipeline.finished() == 1) {
        station::log(station::Priority::Notice, "sensor " + s.spec.name + " is up on " + s.open.bus_name);
    }
    s.backoff.reset();
    store_.sample_ok(s.spec.name, sample, s.pipeline.gas_time().value_or(Clock::time_point{}));
    // Reckoned from the planned start, so the time a measurement takes does not add up: with a 10
    // s period, a sample due at 100 s that takes 0.3 s is followed by one at 110 s.
    s.due = station::next_start(scheduled, plan_.period, clock_.now());
}

}  // namespace bme680::service
