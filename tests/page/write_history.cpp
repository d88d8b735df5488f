// Writes a day of a household's rooms as `bme680 serve --history` keeps it,
// through the service's own history writer, so that the page's tests and
// screenshots start from a full day instead of waiting one out.
// Usage: bme680-page-history PATTERN [--state=STATE_PATTERN] NAME[@SECONDS_AGO]...
// PATTERN holds {sensor}; a room's day ends SECONDS_AGO before now (default
// 2 s: a sensor sampled until a moment ago). A sample a minute, each room
// on its own seconds (20 s apart), and the second room misses ten minutes
// half an hour before its end, so that the others' lines must not break
// where one room has no buckets.
// Each room's day is the simulated day scene (`--simulate-scene day`) as a
// service started now at --simulate-speed 1 plays it: the n-th room is the
// service's n-th simulated sensor, and the scene's now is the local time of
// day, so that the live samples go on where the history ends. With
// --state, each room's air-quality baseline learned over that day is kept
// where `serve --state STATE_PATTERN` takes it, so that the index goes on too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "bme680/air_quality.hpp"
#include "bme680/sim/day_scene.hpp"
#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/sample.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"

namespace {

using namespace bme680;
using Clock = std::chrono::system_clock;

// The scene's clock as the service starts it: the local time of day at
// `now`, in whole seconds. Earlier times are before it, down to before
// midnight (negative): the scene wraps its day itself, and its weather
// runs on across midnight.
double scene_seconds(Clock::time_point t, Clock::time_point now) {
    const std::time_t now_t = Clock::to_time_t(now);
    std::tm local{};
    localtime_r(&now_t, &local);
    const double now_s = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    return now_s + std::chrono::duration<double>(t - Clock::from_time_t(now_t)).count();
}

// The sample the service would have kept: the scene's room, and the index
// the service's own estimator gives for it.
station::Sample room(Clock::time_point t, Clock::time_point now, unsigned variant, air_quality::Estimator &aq) {
    const sim::Conditions c = sim::day_scene(scene_seconds(t, now), variant);
    station::Sample s;
    s.time = t;
    s.temperature_c = c.temperature_c;
    s.humidity_pct = c.humidity_pct;
    s.pressure_hpa = c.pressure_pa / 100.0;
    s.dew_point_c = station::dew_point_c(c.temperature_c, c.humidity_pct);
    if (!c.gas_valid) {
        return s;
    }
    s.gas_ohm = c.gas_ohm;
    s.gas_valid = s.heat_stable = true;
    station::put_estimate(s, aq.update(air_quality::Reading{.time_ms = station::unix_ms(t),
                                                            .gas_ohm = c.gas_ohm,
                                                            .temperature_c = c.temperature_c,
                                                            .humidity_pct = c.humidity_pct}));
    return s;
}

// What the service's estimator keys a baseline by: the simulated chip's
// identity and the default heater profile.
struct Chip {
    std::string sensor;
    std::string heater;
};

std::optional<Chip> simulated_chip() {
    station::SensorTarget target;
    target.kind = station::SensorTarget::Kind::Simulated;
    station::OpenSensor open;
    if (auto f = station::open_sensor(target, open)) {
        std::fprintf(stderr, "%s\n", f->message.c_str());
        return std::nullopt;
    }
    return Chip{air_quality::sensor_identity(open.sensor->device().calib), station::heater_profile(Settings{})};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATTERN [--state=STATE_PATTERN] NAME[@SECONDS_AGO]...\n", argv[0]);
        return 2;
    }
    const std::string pattern = argv[1];
    std::string state_pattern;
    int first = 2;
    if (const std::string arg = argv[2]; arg.starts_with("--state=")) {
        state_pattern = arg.substr(8);
        ++first;
    }
    std::optional<Chip> chip;
    if (!state_pattern.empty() && !(chip = simulated_chip())) {
        return 1;
    }
    const auto now = Clock::now();
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        long ago = 2;
        if (const auto at = name.find('@'); at != std::string::npos) {
            ago = std::strtol(name.c_str() + at + 1, nullptr, 10);
            name.resize(at);
        }
        const int k = i - first;
        const std::string path = service::state_path_for(pattern, name);
        auto opened = service::HistoryFile::open(path, 1 << 16);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.failure().message.c_str());
            return 1;
        }
        service::HistoryFile &file = opened.value().file;
        service::History history(1);
        const auto end = now - std::chrono::seconds{ago + 20 * k};
        // A chip seen a week ago: past its burn-in, learning this day's air.
        air_quality::Estimator aq{air_quality::kDefaultWindowS, station::unix_ms(end - std::chrono::hours{7 * 24})};
        for (int minute = 24 * 60; minute >= 0; --minute) {
            if (k == 1 && minute >= 30 && minute < 40) {
                continue;
            }
            const auto t = end - std::chrono::minutes{minute};
            if (auto wrong = file.append({history.add(room(t, now, static_cast<unsigned>(k), aq)).value()})) {
                std::fprintf(stderr, "%s\n", wrong->message.c_str());
                return 1;
            }
        }
        if (chip && aq.baseline()) {
            const std::string state = service::state_path_for(state_pattern, name);
            if (auto wrong = air_quality::save_state(state, {chip->sensor, chip->heater, *aq.baseline()}, false)) {
                std::fprintf(stderr, "%s\n", wrong->message.c_str());
                return 1;
            }
        }
    }
    return 0;
}
