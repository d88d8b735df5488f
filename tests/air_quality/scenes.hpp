// Scenes for the air-quality estimate: a room's temperature, humidity and
// the gas layer's resistance over time, made from a simple physical model
// with a fixed seed, so that every run and every machine sees the same room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::scenes {

struct Point {
    int64_t time_ms = 0;  // Unix milliseconds
    sim::Conditions conditions;
    bool polluted = false;  // inside the event, recovery included
    double pollution = 1;   // the resistance over the clean air's (1: clean)
};

struct Scene {
    std::string name;
    int64_t interval_ms = 0;
    std::vector<Point> points;
};

// The room's layer follows ln R = ln R0 - slope * (AH - 10 g/m^3), with a
// slope unlike the estimator's own, and 1 % noise.
inline constexpr double kRoomHumiditySlope = 0.05;
inline constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01T00:00:00Z

// Six clean hours, a VOC event (the resistance falls to a fifth within two
// minutes and stays there twenty), recovery, three clean hours; every 30 s.
Scene voc_event(uint32_t seed = 1);
// Six clean hours at 40 %RH, a rise to 70 %RH within ten minutes, six hours
// there; clean air throughout; every 30 s.
Scene humidity_step(uint32_t seed = 2);
// Thirty days of clean air with daily temperature and humidity cycles while
// the layer's clean-air resistance drifts up by half; every 5 min.
Scene drift_30_days(uint32_t seed = 3);
// A room that is never clean: a week at a third of the layer's clean-air
// resistance, aired two hours a night (02:00 to 04:00); with aired_start,
// its first six hours are clean too. Every minute.
Scene never_clean(bool aired_start, uint32_t seed = 4);

// An office: from 08:00 to 18:00 on weekdays the air goes to 0.35 of the
// clean resistance (time constant an hour), and airs out slowly when empty
// (eight hours), so that weekday nights stay below the clean air that
// weekends reach. It starts on a Monday at 10:00, so that a new chip's
// burn-in ends on a Wednesday in office hours; three weeks, every 5 min.
Scene office(uint32_t seed = 5);
// A room at a third of the clean resistance, aired for 30 minutes every
// three days (at noon of days 1, 4, 7, ...); fifteen days, every 2 min.
Scene aired_every_3_days(uint32_t seed = 6);
// Three clean days, then the room's air at a third of the clean resistance
// for good (a sensor moved, a room refurnished); fifteen days, every 5 min.
Scene room_changed(uint32_t seed = 7);
// Sixty days of clean air with daily cycles; every 5 min.
Scene clean_60_days(uint32_t seed = 8);

Scene by_name(const std::string &name);
const std::vector<std::string> &names();

}  // namespace bme680::scenes
