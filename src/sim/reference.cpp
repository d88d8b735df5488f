// Floating-point forms of the compensations (see the header).
#include "bme680/sim/reference.hpp"

namespace bme680::sim::reference {

// The result counts 1/5120 of a degree Celsius, so 25 degrees is 128000. Here d is the bracket of
// the linear term divided by 8, and its square adds the curvature.
double fine_temperature(const bme680_calibration &c, double raw) {
    const double linear = (raw / 16384.0 - c.temp_c1 / 1024.0) * c.temp_c2;
    const double d = raw / 131072.0 - c.temp_c1 / 8192.0;
    return linear + d * d * (c.temp_c3 * 16.0);
}

namespace {

// Both pressure forms share all but the sensitivity's pres_c2 term.
double pressure_with_sensitivity(const bme680_calibration &c, double fine, double raw, double pres_c2_term) {
    // At a fine temperature of 128000 v1 is zero, and the terms in pres_c2, pres_c3, pres_c5 and
    // pres_c6 all drop out.
    double v1 = fine / 2.0 - 64000.0;
    double v2 = v1 * v1 * (c.pres_c6 / 131072.0);
    v2 += v1 * c.pres_c5 * 2.0;
    v2 = v2 / 4.0 + c.pres_c4 * 65536.0;
    v1 = ((c.pres_c3 * v1 * v1) / 16384.0 + pres_c2_term) / 524288.0;
    v1 = (1.0 + v1 / 32768.0) * c.pres_c1;
    // The raw value counts down from 2^20: a larger one leaves a smaller p.
    double p = 1048576.0 - raw;
    p = ((p - v2 / 4096.0) * 6250.0) / v1;
    const double cube = (p / 256.0) * (p / 256.0) * (p / 256.0) * (c.pres_c10 / 131072.0);
    return p + (c.pres_c9 * p * p / 2147483648.0 + p * (c.pres_c8 / 32768.0) + cube + c.pres_c7 * 128.0) / 16.0;
}

}  // namespace

double pressure_pa(const bme680_calibration &c, double fine, double raw) {
    const double t = fine / 2.0 - 64000.0;
    // At fine 153600 (30 degrees) t is 12800 and pres_c2 is multiplied by 1250;
    // published_pressure_pa multiplies it by t itself, 12800.
    return pressure_with_sensitivity(c, fine, raw, c.pres_c2 * t * t / 131072.0);
}

double published_pressure_pa(const bme680_calibration &c, double fine, double raw) {
    return pressure_with_sensitivity(c, fine, raw, c.pres_c2 * (fine / 2.0 - 64000.0));
}

double humidity_pct(const bme680_calibration &c, double fine, double raw) {
    const double t = fine / 5120.0;
    const double offset = raw - (c.hum_c1 * 16.0 + (c.hum_c3 / 2.0) * t);
    const double linear =
        offset * ((c.hum_c2 / 262144.0) * (1.0 + (c.hum_c4 / 16384.0) * t + (c.hum_c5 / 1048576.0) * t * t));
    // The result is not clamped, so extreme raw values can give less than 0 or more than 100.
    return linear + (c.hum_c6 / 16384.0 + (c.hum_c7 / 2097152.0) * t) * linear * linear;
}

namespace {

constexpr double kGasRangeFactor[16] = {1, 1, 1, 1, 1, 0.99, 1, 0.992, 1, 1, 0.998, 0.995, 1, 0.99, 1, 1};
constexpr double kGasRangeOhm[16] = {8000000.0, 4000000.0,   2000000.0,   1000000.0, 499500.4995, 248262.1648,
                                     125000.0,  63004.03226, 31281.28128, 15625.0,   7812.5,      3906.25,
                                     1953.125,  976.5625,    488.28125,   244.140625};

}  // namespace

double gas_ohm(int range_error, unsigned range, double raw) {
    // At raw 512 v1 cancels out and the result is the table's resistance, whatever the
    // range_error. With range 0 and range_error 0, raw 1023 gives 1340 * 8000000 / 1851, about
    // 5.79 megohms.
    const double v1 = (1340.0 + 5.0 * range_error) * kGasRangeFactor[range & 15u];
    return v1 * kGasRangeOhm[range & 15u] / (raw - 512.0 + v1);
}

}  // namespace bme680::sim::reference
