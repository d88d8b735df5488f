#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bme680/air_quality.hpp"

namespace bme680::air_quality {
namespace {

constexpr double kMagnusA = 17.62;
constexpr double kMagnusB = 243.12;  // degC
constexpr double kMagnusE0 = 6.112;  // hPa
// Water's molar mass over the gas constant, with hPa to Pa: 100 * 18.015 / 8.314.
constexpr double kVapourDensity = 216.7;  // g K / (m^3 hPa)
constexpr double kMaxIndex = 500;

// The weight a new value gets after dt_s under forgetting with time constant tau_s.
double weight(double dt_s, double tau_s) {
    return 1.0 - std::exp(-dt_s / tau_s);
}

bool finite(const std::optional<double> &v) {
    return v && std::isfinite(*v);
}

double compensated_log(const Reading &r) {
    double log_ohm = std::log(std::max(r.gas_ohm, 1.0));
    // A humidity at or beyond a bound is a sensor at its limit (or a wrong
    // line), not air: no compensation rather than a false one.
    if (finite(r.temperature_c) && finite(r.humidity_pct) && *r.temperature_c > -100 && *r.humidity_pct > 0 &&
        *r.humidity_pct < 100) {
        log_ohm += kHumiditySlope * (absolute_humidity_g_m3(*r.temperature_c, *r.humidity_pct) - kReferenceHumidity);
    }
    return log_ohm;
}

}  // namespace

const char *status_name(Status status) {
    switch (status) {
        case Status::WarmingUp:
            return "warming_up";
        case Status::Learning:
            return "learning";
        case Status::Ready:
            break;
    }
    return "ready";
}

const char *band_name(Band band) {
    switch (band) {
        case Band::Clean:
            return "clean";
        case Band::Moderate:
            return "moderate";
        case Band::High:
            return "high";
        case Band::VeryHigh:
            break;
    }
    return "very high";
}

Band band_of(double index) {
    if (index <= 150) {
        return Band::Clean;
    }
    if (index <= 200) {
        return Band::Moderate;
    }
    return index <= 300 ? Band::High : Band::VeryHigh;
}

double saturation_vapour_hpa(double t_c) {
    return kMagnusE0 * std::exp(kMagnusA * t_c / (kMagnusB + t_c));
}

double absolute_humidity_g_m3(double t_c, double rh_pct) {
    return kVapourDensity * std::clamp(rh_pct, 0.0, 100.0) / 100.0 * saturation_vapour_hpa(t_c) / (273.15 + t_c);
}

// The baseline's last reading was taken warm.
Estimator::Estimator(const Baseline &restored)
    : baseline_(restored),
      last_ms_(restored.last_ms),
      warm_from_ms_(restored.last_ms - static_cast<int64_t>(kWarmUpS * 1000)) {}

Estimate Estimator::update(const Reading &reading) {
    // A resistance that no layer reads is no reading: what was, stays.
    if (!std::isfinite(reading.gas_ohm) || reading.gas_ohm < kMinGasOhm || reading.gas_ohm > kMaxGasOhm) {
        return last_.value_or(Estimate{});
    }
    const int64_t t = reading.time_ms;
    // The same reading again (a duplicate line of a log, a second update with
    // one measurement) or one a little out of order tells nothing new; only
    // a clock set back by more than a long gap starts afresh.
    if (last_ms_ && t <= *last_ms_ && static_cast<double>(*last_ms_ - t) <= kLongGapS * 1000) {
        ++out_of_order_;
        return last_.value_or(Estimate{});
    }
    double dt_s = 0;
    if (!last_ms_ || t <= *last_ms_ || static_cast<double>(t - *last_ms_) > kLongGapS * 1000) {
        warm_from_ms_ = t;  // a cold layer reads high: wait before trusting it
    } else {
        dt_s = static_cast<double>(t - *last_ms_) / 1000.0;
    }
    last_ms_ = t;
    const bool warming = static_cast<double>(t - warm_from_ms_) < kWarmUpS * 1000;
    const double s = compensated_log(reading);

    if (!warming) {
        if (!baseline_) {
            baseline_ = Baseline{.level = s, .spread = kSpreadStart, .learned_s = 0, .last_ms = t};
        }
        Baseline &b = *baseline_;
        const double below = b.level - s;  // how far on the polluted side
        const bool polluted = below > std::max(kPollutedSpreads * b.spread, kPollutedMinimum);
        if (polluted) {
            // Held back, not frozen: a lasting change of the sensor is still
            // followed, within weeks instead of hours.
            b.level -= weight(dt_s, kHeldTimeConstantS) * below;
        } else {
            // A time-weighted mean while the baseline is young, forgetting later.
            const double young = dt_s / (b.learned_s + dt_s + 1e-9);
            const double a = std::max(weight(dt_s, kLevelTimeConstantS), young);
            const double a_spread = std::max(weight(dt_s, kSpreadTimeConstantS), young);
            b.level += a * (s - b.level);
            const double deviation = s - b.level;
            b.spread = std::max(kSpreadFloor, std::sqrt(b.spread * b.spread +
                                                        a_spread * (deviation * deviation - b.spread * b.spread)));
            b.learned_s += dt_s;
        }
        b.last_ms = t;
    }

    Estimate e;
    e.compensated_ohm = std::exp(s);
    if (baseline_) {
        e.baseline_ohm = std::exp(baseline_->level);
        const double raw = 100.0 + kIndexPerHalving * (baseline_->level - s) / std::log(2.0);
        e.index = std::round(std::clamp(raw, 0.0, kMaxIndex));
    }
    e.status = warming                                             ? Status::WarmingUp
               : (baseline_ && baseline_->learned_s >= kLearningS) ? Status::Ready
                                                                   : Status::Learning;
    e.band = band_of(e.index);
    last_ = e;
    return e;
}

std::string sensor_identity(const bme680_calibration &k) {
    const int values[] = {k.temp_c1, k.temp_c2, k.temp_c3,    k.pres_c1,    k.pres_c2,    k.pres_c3,  k.pres_c4,
                          k.pres_c5, k.pres_c6, k.pres_c7,    k.pres_c8,    k.pres_c9,    k.pres_c10, k.hum_c1,
                          k.hum_c2,  k.hum_c3,  k.hum_c4,     k.hum_c5,     k.hum_c6,     k.hum_c7,   k.gas_c1,
                          k.gas_c2,  k.gas_c3,  k.heat_range, k.heat_value, k.range_error};
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, over each value's four bytes
    for (const int v : values) {
        auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i, u >>= 8) {
            hash = (hash ^ (u & 0xFF)) * 1099511628211ull;
        }
    }
    char text[24];
    std::snprintf(text, sizeof text, "cal-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace bme680::air_quality
