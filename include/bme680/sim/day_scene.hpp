// A day in a lived-in room, for trying the tool and the live page without a
// sensor: temperature and humidity follow the day, the pressure drifts as
// weather does, and cooking and cleaning lower the gas resistance every few
// hours before the room airs out again. A pure function of the scene's
// time, so that any speed and any restart show the same day.
#pragma once

#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::sim {

// The room at t_s seconds of scene time after midnight (days repeat, the
// weather does not); variant shifts the room a little, so that several
// simulated sensors are told apart on a chart.
Conditions day_scene(double t_s, unsigned variant = 0);

}  // namespace bme680::sim
