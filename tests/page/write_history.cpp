// Writes a day of a household's rooms as `bme680 serve --history` keeps it,
// through the service's own history writer, so that the page's tests and
// screenshots start from a full day instead of waiting one out.
// Usage: bme680-page-history PATTERN NAME[@SECONDS_AGO]...
// PATTERN holds {sensor}; a room's day ends SECONDS_AGO before now (default
// 2 s: a sensor sampled until a moment ago). A sample a minute, each room
// on its own seconds, and the second room misses ten minutes half an hour
// before its end, so that the others' lines must not break where one room
// has no buckets.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "bme680/station/sample.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"

namespace {

using namespace bme680;
using Clock = std::chrono::system_clock;

// A room over the day: warmer and drier in the afternoon, a cooking or an
// airing event now and then, the gas layer lower when the air is worse.
station::Sample room(Clock::time_point t, int k) {
    const double hours = std::fmod(static_cast<double>(Clock::to_time_t(t)) / 3600.0, 24.0);
    const double day = std::cos(2 * std::numbers::pi * (hours - 15) / 24);
    const double event = std::exp(-std::pow(std::fmod(hours + 3.0 * k, 8.0) - 4.0, 2) * 2);
    station::Sample s;
    s.time = t;
    s.temperature_c = 20.5 + k * 1.3 + 1.8 * day + 0.6 * event;
    s.humidity_pct = 48 - 6 * day + 12 * event - k * 3;
    s.pressure_hpa = 1020.3 + 0.4 * std::sin(2 * std::numbers::pi * hours / 30) - k * 0.1;
    s.gas_ohm = (60000.0 - 7000.0 * k) * std::exp(-1.6 * event) * (1 + 0.05 * day);
    s.gas_valid = s.heat_stable = true;
    s.dew_point_c = station::dew_point_c(*s.temperature_c, *s.humidity_pct);
    s.air_quality_index = 95 + 150 * event + 5 * k;
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATTERN NAME[@SECONDS_AGO]...\n", argv[0]);
        return 2;
    }
    const std::string pattern = argv[1];
    const auto now = Clock::now();
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        long ago = 2;
        if (const auto at = name.find('@'); at != std::string::npos) {
            ago = std::strtol(name.c_str() + at + 1, nullptr, 10);
            name.resize(at);
        }
        const int k = i - 2;
        const std::string path = service::state_path_for(pattern, name);
        auto opened = service::HistoryFile::open(path, 1 << 16);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.failure().message.c_str());
            return 1;
        }
        service::HistoryFile &file = opened.value().file;
        service::History history(1);
        const auto end = now - std::chrono::seconds{ago + 20 * k};
        for (int minute = 24 * 60; minute >= 0; --minute) {
            if (k == 1 && minute >= 30 && minute < 40) {
                continue;
            }
            const auto t = end - std::chrono::minutes{minute};
            if (auto wrong = file.append({history.add(room(t, k))})) {
                std::fprintf(stderr, "%s\n", wrong->message.c_str());
                return 1;
            }
        }
    }
    return 0;
}
