// Floating-point forms of the compensations, independent of the driver's
// integer arithmetic: the reference the tests hold that arithmetic against.
// Temperature, humidity and gas are the chip's published formulas. The
// pressure is the driver's own algorithm in floating point, whose
// sensitivity term weighs pres_c2 by the square of the temperature offset;
// the published formula weighs it by the offset itself, and is kept here too
// so that the difference between the two can be measured.
#pragma once

#include <cstdint>

#include "bme680/bme680.h"

namespace bme680::sim::reference {

// Fine temperature in 1/5120 degC for a 20-bit raw temperature.
double fine_temperature(const bme680_calibration &c, double raw);
// Pressure in Pa for a 20-bit raw pressure at a fine temperature: the
// driver's algorithm in floating point.
double pressure_pa(const bme680_calibration &c, double fine, double raw);
// The same from the chip's published floating-point formula.
double published_pressure_pa(const bme680_calibration &c, double fine, double raw);
// Relative humidity in % for a 16-bit raw humidity at a fine temperature
// (not clamped).
double humidity_pct(const bme680_calibration &c, double fine, double raw);
// Gas resistance in ohm for a 10-bit raw reading in a range (0 to 15).
double gas_ohm(int range_error, unsigned range, double raw);

}  // namespace bme680::sim::reference
