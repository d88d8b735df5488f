// The chip's published floating-point compensation formulas: the reference
// that the simulated sensor inverts to produce raw readings, and that tests
// hold the driver's integer arithmetic against. Independent of the driver.
#pragma once

#include <cstdint>

#include "bme680/bme680.h"

namespace bme680::sim::reference {

// Fine temperature in 1/5120 degC for a 20-bit raw temperature.
double fine_temperature(const bme680_calibration &c, double raw);
// Pressure in Pa for a 20-bit raw pressure at a fine temperature.
double pressure_pa(const bme680_calibration &c, double fine, double raw);
// Relative humidity in % for a 16-bit raw humidity at a fine temperature
// (not clamped).
double humidity_pct(const bme680_calibration &c, double fine, double raw);
// Gas resistance in ohm for a 10-bit raw reading in a range (0 to 15).
double gas_ohm(int range_error, unsigned range, double raw);

}  // namespace bme680::sim::reference
