#include "bme680/sim/day_scene.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace bme680::sim {
namespace {

constexpr double kDayS = 86400;

// Smooth noise: a few incommensurate sines, the same for the same time.
double wobble(double t_s, double seed) {
    return 0.5 * std::sin(t_s / 263.0 + seed) + 0.3 * std::sin(t_s / 97.0 + 2.1 * seed) +
           0.2 * std::sin(t_s / 41.0 + 3.7 * seed);
}

// An event's share of the room's air: rising within minutes at start_s,
// held, then airing out with a quarter-hour time constant.
double event(double t_of_day, double start_s, double hold_s) {
    const double since = t_of_day - start_s;
    if (since < 0) {
        return 0;
    }
    if (since < 180) {
        return since / 180;
    }
    if (since < 180 + hold_s) {
        return 1;
    }
    return std::exp(-(since - 180 - hold_s) / 900);
}

}  // namespace

Conditions day_scene(double t_s, unsigned variant) {
    const double v = static_cast<double>(variant);
    const double of_day = std::fmod(std::fmod(t_s, kDayS) + kDayS, kDayS);
    const double phase = 2 * std::numbers::pi * (of_day - 15 * 3600.0) / kDayS;  // warmest at 15:00
    Conditions c;
    c.temperature_c = 21.0 + 0.8 * v + 2.0 * std::cos(phase) + 0.05 * wobble(t_s, 1 + v);
    // The same water vapour reads as a lower humidity when the room is warm;
    // cooking adds some.
    const double cooking =
        event(of_day, 7.5 * 3600, 600) + 1.6 * event(of_day, 18.5 * 3600, 1500) + 0.6 * event(of_day, 12.5 * 3600, 900);
    c.humidity_pct = 48.0 - 3.0 * v - 6.0 * std::cos(phase) + 6.0 * cooking + 0.3 * wobble(t_s, 2 + v);
    // Weather: a front every few days, and the daily tide of a few tenths of hPa.
    c.pressure_pa = 101300.0 + 600.0 * std::sin(2 * std::numbers::pi * t_s / (3.3 * kDayS)) +
                    250.0 * std::sin(2 * std::numbers::pi * t_s / (1.1 * kDayS) + 1.0) +
                    40.0 * std::cos(4 * std::numbers::pi * of_day / kDayS) + 3.0 * wobble(t_s, 3 + v);
    // The gas layer: clean air at night, lower by day with people about,
    // and down to a fifth while cooking, a third while cleaning.
    const double cleaning = event(of_day, 10.0 * 3600 + 1800 * v, 1200);
    const double occupied = of_day > 7 * 3600 && of_day < 23 * 3600 ? 0.15 : 0.0;
    // Someone passing with a coffee, a door to the hall: a small dip every two hours.
    const double passing = event(std::fmod(of_day, 7200.0), 2700, 300);
    const double log_drop =
        std::log(5.0) * std::min(1.0, cooking) + std::log(3.0) * cleaning + std::log(1.5) * passing + occupied;
    c.gas_ohm = (60000.0 - 8000.0 * v) * std::exp(-log_drop - 0.05 * (c.humidity_pct - 48.0) / 10.0) *
                (1.0 + 0.01 * wobble(t_s * 7.0, 4 + v));
    return c;
}

}  // namespace bme680::sim
