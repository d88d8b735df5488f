/*
 * Builds each test scene as a series of timed points. A scene function works out each step's
 * clean-air level or pollution from its own timetable, and room() turns that, the daily cycle and
 * noise into sensor conditions. One Noise object runs through a whole scene, so an added or
 * reordered draw changes every noisy value after it. The loops include both ends: ten hours at 30
 * s make 1201 points. by_name maps a text name to a scene with its default seed.
 */
#include "scenes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "bme680/air_quality.hpp"

namespace bme680::scenes {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr double kNoise = 0.01;  // relative, one standard deviation

// Normal deviates from Box-Muller on the Mersenne twister, whose sequence
// the standard fixes (the library's normal distribution it does not).
class Noise {
public:
    explicit Noise(uint32_t seed) : engine_(seed) {}
    double normal() {
        // The added 1 keeps u1 in (0, 1], since log(0) would give an infinite deviate. u2 may be
        // 0, as it only sets the angle.
        const double u1 = (static_cast<double>(engine_()) + 1.0) / 4294967296.0;
        const double u2 = static_cast<double>(engine_()) / 4294967296.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    std::mt19937 engine_;
};

// The room at time t: a day's cycle of temperature and humidity around the
// given means.
sim::Conditions room(int64_t t_ms, double temperature_c, double humidity_pct, double clean_ohm, double pollution,
                     Noise &noise) {
    const double day = 2.0 * std::numbers::pi * static_cast<double>(t_ms % (24 * kHourMs)) / (24.0 * kHourMs);
    sim::Conditions c;
    c.temperature_c = temperature_c + 1.0 * std::sin(day) + 0.02 * noise.normal();
    c.humidity_pct = humidity_pct - 3.0 * std::sin(day) + 0.1 * noise.normal();
    c.pressure_pa = 101325.0 + 300.0 * std::sin(day / 3.0);
    const double ah = air_quality::absolute_humidity_g_m3(c.temperature_c, c.humidity_pct);
    // The third noise draw of a point, after temperature and humidity. Humidity acts through the
    // noisy values above: at 12 g/m^3 its factor is exp(-0.05 * 2) = 0.905, and a pollution of 0.2
    // then cuts the resistance to a fifth of that.
    c.gas_ohm = clean_ohm * std::exp(-kRoomHumiditySlope * (ah - 10.0)) * pollution * (1.0 + kNoise * noise.normal());
    return c;
}

}  // namespace

Scene voc_event(uint32_t seed) {
    Noise noise(seed);
    Scene s{"voc-event", 30000, {}};
    const int64_t onset = 6 * kHourMs;
    const int64_t ramp = 2 * 60000;
    const int64_t hold = 20 * 60000;
    for (int64_t t = 0; t <= 10 * kHourMs; t += s.interval_ms) {
        double pollution = 1.0;
        if (t >= onset && t < onset + ramp) {
            // Falls evenly in the logarithm: 1 at the onset, 0.447 after one minute, 0.2 after
            // two, where the hold takes over without a jump.
            pollution = std::pow(0.2, static_cast<double>(t - onset) / static_cast<double>(ramp));
        } else if (t >= onset + ramp && t < onset + ramp + hold) {
            pollution = 0.2;
        } else if (t >= onset + ramp + hold) {  // the compounds air out with a 10 min time constant
            const double after = static_cast<double>(t - onset - ramp - hold) / 600000.0;
            // Starts from 0.2 and reaches 0.706 after ten minutes. It passes 0.98, where the
            // polluted flag clears, about 37 minutes after the hold.
            pollution = 1.0 - 0.8 * std::exp(-after);
        }
        s.points.push_back({kStartMs + t, room(t, 22.0, 45.0, 80000.0, pollution, noise), pollution < 0.98, pollution});
    }
    return s;
}

Scene humidity_step(uint32_t seed) {
    Noise noise(seed);
    Scene s{"humidity-step", 30000, {}};
    const int64_t step = 6 * kHourMs;
    for (int64_t t = 0; t <= 12 * kHourMs; t += s.interval_ms) {
        // The clamp holds 0 before the step and 1 from ten minutes after it; five minutes in, 0.5
        // gives 55 %RH.
        const double rise = std::clamp(static_cast<double>(t - step) / 600000.0, 0.0, 1.0);
        s.points.push_back({kStartMs + t, room(t, 22.0, 40.0 + 30.0 * rise, 80000.0, 1.0, noise), false});
    }
    return s;
}

Scene drift_30_days(uint32_t seed) {
    Noise noise(seed);
    Scene s{"drift-30-days", 300000, {}};
    const int64_t days = 30;
    for (int64_t t = 0; t <= days * 24 * kHourMs; t += s.interval_ms) {
        // Linear over the run: 60000 ohm at first, 75000 on day 15, 90000 at the end. No point is
        // flagged polluted, since the layer changes and not the air.
        const double drift = 1.0 + 0.5 * static_cast<double>(t) / static_cast<double>(days * 24 * kHourMs);
        s.points.push_back({kStartMs + t, room(t, 21.0, 45.0, 60000.0 * drift, 1.0, noise), false});
    }
    return s;
}

Scene never_clean(bool aired_start, uint32_t seed) {
    Noise noise(seed);
    Scene s{aired_start ? "never-clean-aired-start" : "never-clean", 60000, {}};
    const int64_t day = 24 * kHourMs;
    for (int64_t t = 0; t <= 7 * day; t += s.interval_ms) {
        // The window opens at 02:00 and the room airs out within minutes;
        // after 04:00 the sources bring the pollution back within half an hour.
        const int64_t of_day = t % day;
        const double opened_min = static_cast<double>(of_day - 2 * kHourMs) / 60000.0;
        const double closed_min = static_cast<double>(of_day - 4 * kHourMs) / 60000.0;
        double clean_share = 0;  // 0: the room's usual air, 1: outdoor air
        if (of_day >= 2 * kHourMs && of_day < 4 * kHourMs) {
            clean_share = 1.0 - std::exp(-opened_min / 10.0);
        } else if (of_day >= 4 * kHourMs) {
            clean_share = std::exp(-closed_min / 30.0);
        }
        // Overrides the nightly timetable until 06:00 of the first day; the decay then resumes at
        // exp(-4) = 0.018, so the usual air is back almost at once.
        if (aired_start && t < 6 * kHourMs) {
            clean_share = 1;
        }
        // Interpolates in the logarithm: a share of 0 gives 1/3, 0.5 gives 0.577 and 1 gives 1.
        const double pollution = std::exp(std::log(1.0 / 3.0) * (1.0 - clean_share));
        s.points.push_back({kStartMs + t, room(t, 21.0, 45.0, 70000.0, pollution, noise), pollution < 0.9, pollution});
    }
    return s;
}

Scene office(uint32_t seed) {
    Noise noise(seed);
    Scene s{"office", 300000, {}};
    const int64_t day = 24 * kHourMs;
    const int64_t start = kStartMs + 4 * day + 10 * kHourMs;  // Monday 2026-01-05, 10:00
    double x = std::log(0.35);                                // ln of the pollution, at work already
    for (int64_t t = 0; t <= 20 * day + 14 * kHourMs; t += s.interval_ms) {
        // Counted from kStartMs, a midnight, so that the division and remainder below yield whole
        // days and the time of day. At the start, at / day is 4, and (4 + 3) % 7 = 0, a Monday.
        const int64_t at = start + t - kStartMs;
        const int64_t weekday = (at / day + 3) % 7;  // 2026-01-01 was a Thursday: 0 is Monday
        const int64_t of_day = at % day;
        const bool occupied = weekday < 5 && of_day >= 8 * kHourMs && of_day < 18 * kHourMs;
        const double target = occupied ? std::log(0.35) : 0.0;
        const double tau_ms = occupied ? 1.0 * kHourMs : 8.0 * kHourMs;
        // Exact step of an exponential approach to target, carried from point to point in x: five
        // minutes keep exp(-1/12) = 0.92 of the distance when occupied and 0.99 when empty.
        x = target + (x - target) * std::exp(-static_cast<double>(s.interval_ms) / tau_ms);
        const double pollution = std::exp(x);
        s.points.push_back({start + t, room(at, 21.0, 40.0, 70000.0, pollution, noise), pollution < 0.9, pollution});
    }
    return s;
}

Scene aired_every_3_days(uint32_t seed) {
    Noise noise(seed);
    Scene s{"aired-every-3-days", 120000, {}};
    const int64_t day = 24 * kHourMs;
    for (int64_t t = 0; t <= 15 * day; t += s.interval_ms) {
        // Aired at noon of days 1, 4, 7, ...: outdoor air within minutes,
        // the room's own back within half an hour after.
        const int64_t since = (t - day - 12 * kHourMs) % (3 * day);
        // since is negative before the first airing, because % keeps the dividend's sign; the
        // tests on t below keep the share at 0 until then.
        double clean_share = 0;
        if (t >= day + 12 * kHourMs && since < 30 * 60000) {
            clean_share = 1.0 - std::exp(-static_cast<double>(since) / 600000.0);
        } else if (t >= day + 12 * kHourMs) {
            // The share reached after 30 minutes, 0.950, so that the decay goes on from where the
            // airing stopped.
            const double at_close = 1.0 - std::exp(-3.0);
            clean_share = at_close * std::exp(-static_cast<double>(since - 30 * 60000) / 1800000.0);
        }
        const double pollution = std::exp(std::log(1.0 / 3.0) * (1.0 - clean_share));
        s.points.push_back({kStartMs + t, room(t, 21.0, 45.0, 70000.0, pollution, noise), pollution < 0.9, pollution});
    }
    return s;
}

Scene room_changed(uint32_t seed) {
    Noise noise(seed);
    Scene s{"room-changed", 300000, {}};
    const int64_t day = 24 * kHourMs;
    for (int64_t t = 0; t <= 15 * day; t += s.interval_ms) {
        // The polluted flag stays false after the change too; only the pollution field carries the
        // new level.
        const double level = t < 3 * day ? 1.0 : 1.0 / 3.0;
        s.points.push_back({kStartMs + t, room(t, 21.0, 45.0, 70000.0, level, noise), false, level});
    }
    return s;
}

Scene clean_60_days(uint32_t seed) {
    Noise noise(seed);
    Scene s{"clean-60-days", 300000, {}};
    for (int64_t t = 0; t <= 60 * 24 * kHourMs; t += s.interval_ms) {
        s.points.push_back({kStartMs + t, room(t, 21.0, 45.0, 60000.0, 1.0, noise), false, 1.0});
    }
    return s;
}

// The vector is static so that the returned reference outlives the call. A new scene needs its
// name both here and in by_name.
const std::vector<std::string> &names() {
    static const std::vector<std::string> all = {
        "voc-event", "humidity-step",      "drift-30-days", "never-clean",  "never-clean-aired-start",
        "office",    "aired-every-3-days", "room-changed",  "clean-60-days"};
    return all;
}

Scene by_name(const std::string &name) {
    if (name == "voc-event") {
        return voc_event();
    }
    if (name == "humidity-step") {
        return humidity_step();
    }
    if (name == "drift-30-days") {
        return drift_30_days();
    }
    if (name == "never-clean" || name == "never-clean-aired-start") {
        return never_clean(name == "never-clean-aired-start");
    }
    if (name == "office") {
        return office();
    }
    if (name == "aired-every-3-days") {
        return aired_every_3_days();
    }
    if (name == "room-changed") {
        return room_changed();
    }
    if (name == "clean-60-days") {
        return clean_60_days();
    }
    throw std::invalid_argument("no scene called " + name);
}

}  // namespace bme680::scenes
