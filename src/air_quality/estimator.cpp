#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bme680/air_quality.hpp"

namespace bme680::air_quality {
namespace {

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

// The humidity a reading can be compensated with. 100 %RH, the sensor's
// limit, is saturated air (a bathroom after a shower, condensation): left
// uncompensated, a shower in clean air would read moderate. 0 %RH is a
// sensor at its other limit or a fault rather than air, and beyond either
// bound a wrong value: no compensation then (at the dry end it errs towards
// clean, never a false alarm) is better than a false one.
std::optional<double> water_vapour(const Reading &r) {
    if (finite(r.temperature_c) && finite(r.humidity_pct) && *r.temperature_c > -100 && *r.humidity_pct > 0 &&
        *r.humidity_pct <= 100) {
        return absolute_humidity_g_m3(*r.temperature_c, *r.humidity_pct);
    }
    return std::nullopt;
}

double compensated_log(double gas_ohm, const std::optional<double> &ah) {
    return std::log(gas_ohm) + (ah ? kHumiditySlope * (*ah - kReferenceHumidity) : 0.0);
}

double index_against(double reference, double s) {
    const double raw = 100.0 + kIndexPerHalving * (reference - s) / std::log(2.0);
    return std::round(std::clamp(raw, 0.0, kMaxIndex));
}

// The median; of an even count, the lower middle value (the more cautious:
// a higher signal lifts the reference).
double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<long>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

int confidence_of(const Baseline &b, bool warming, bool burn_in) {
    if (warming) {
        return 0;
    }
    if (burn_in || b.learned_s < kConfidentS || b.clean_days == 0) {
        return 1;
    }
    return b.clean_days >= kConfirmedDays ? 3 : 2;
}

}  // namespace

const char *status_name(Status status) {
    switch (status) {
        case Status::WarmingUp:
            return "warming_up";
        case Status::BurnIn:
            return "burn_in";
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

double effective_window_s(std::optional<double> asked, const std::optional<double> &saved) {
    const double w = asked ? *asked : saved.value_or(kDefaultWindowS);
    return std::isfinite(w) ? std::clamp(w, kMinWindowS, kMaxWindowS) : kDefaultWindowS;
}

Estimator::Estimator(double window_s, std::optional<int64_t> first_seen_ms)
    : window_s_(effective_window_s(window_s, std::nullopt)), first_seen_ms_(first_seen_ms) {}

// The baseline's last reading was taken warm.
Estimator::Estimator(const Baseline &restored, bool warm)
    : window_s_(effective_window_s(restored.window_s, std::nullopt)),
      first_seen_ms_(restored.first_seen_ms),
      baseline_(restored),
      warm_from_ms_(restored.last_ms - static_cast<int64_t>(kWarmUpS * 1000)) {
    baseline_->window_s = window_s_;
    if (warm) {
        last_ms_ = restored.last_ms;
        resumed_ = true;
    }
}

void shift_times(Baseline &b, int64_t delta_ms) {
    b.last_ms += delta_ms;
    b.first_seen_ms += delta_ms;
    if (b.last_clean_ms) {
        *b.last_clean_ms += delta_ms;
    }
    b.block_start_ms = b.last_ms;
    b.block_peak.reset();
}

// Water vapour beyond what room air holds, or a temperature that jumped by
// tens of degrees within a minute of the last reading taken in: a wrong
// line or a sensor fault, not air. (A step that lasts beyond the minute is
// taken.)
bool Estimator::implausible(const Reading &r) {
    const bool step = finite(r.temperature_c) && last_temperature_c_ && last_temperature_ms_ &&
                      std::abs(*r.temperature_c - *last_temperature_c_) > kMaxStepC &&
                      static_cast<double>(r.time_ms - *last_temperature_ms_) <= kStepS * 1000;
    const std::optional<double> ah = water_vapour(r);
    if (step || (ah && *ah > kMaxRoomWaterG)) {
        return true;
    }
    if (finite(r.temperature_c)) {
        last_temperature_c_ = r.temperature_c;
        last_temperature_ms_ = r.time_ms;
    }
    return false;
}

// The same resistance to the last bit, again and again, while the figures
// measured with it moved: the layer's reading is stuck (a stale register, a
// fault), and would lift the reference to it within the hour. Judged on
// every reading taken, so that a held-out run stays held out.
bool Estimator::stuck_reading(const Reading &r) {
    // Moved: both readings have a temperature and a humidity, and they differ.
    const bool moved = finite(r.temperature_c) && finite(r.humidity_pct) && finite(same_temperature_c_) &&
                       finite(same_humidity_pct_) &&
                       (*r.temperature_c != *same_temperature_c_ || *r.humidity_pct != *same_humidity_pct_);
    if (same_count_ == 0 || r.gas_ohm != same_ohm_) {
        same_ohm_ = r.gas_ohm;
        same_count_ = 1;
    } else if (moved && same_count_ < std::numeric_limits<int>::max()) {
        ++same_count_;  // (the same reading again, figures and all, is a repeat, not a stuck layer)
    }
    same_temperature_c_ = r.temperature_c;
    same_humidity_pct_ = r.humidity_pct;
    return same_count_ >= kStuckReadings;
}

void Estimator::set_window(double window_s) {
    window_s_ = effective_window_s(window_s, std::nullopt);
    if (baseline_) {
        baseline_->window_s = window_s_;
    }
}

// The reference is the upper envelope of the smoothed signal: clean air is
// where a metal-oxide layer's resistance is highest, so the reference rises
// to cleaner air within about an hour and falls only on evidence, after
// whole periods in which the air never came near it.
void Estimator::learn(Baseline &b, double s, std::optional<double> ah, double dt_s, int64_t t, bool burn_in) {
    b.learned_s = std::min(kMaxLearnedS, b.learned_s + dt_s);
    // The median of the last readings, smoothed: one or two wrong readings
    // in a row never reach the smoothed signal, so never the reference.
    b.recent.push_back(s);
    if (b.recent.size() > static_cast<std::size_t>(kMedianReadings)) {
        b.recent.erase(b.recent.begin());
    }
    // And a reading moves the smoothed signal by its share of at most
    // kStepLimit: a run of wrong readings moves it a little, not to them.
    const double m = median(b.recent);
    b.smooth += std::max(weight(dt_s, kSmoothS), dt_s / (b.learned_s + 1e-9)) *
                std::clamp(m - b.smooth, -kStepLimit, kStepLimit);
    const double deviation = m - b.smooth;
    const double a_spread = std::max(weight(dt_s, kSpreadTimeConstantS), dt_s / (b.learned_s + 1e-9));
    b.spread = std::max(kSpreadFloor,
                        std::sqrt(b.spread * b.spread + a_spread * (deviation * deviation - b.spread * b.spread)));

    if (b.smooth > b.reference) {
        // Cleaner than the reference: what clean is, quickly; the evidence
        // for a lower one is gone.
        b.reference += weight(dt_s, kRiseS) * (b.smooth - b.reference);
        if (ah) {
            b.reference_ah = *ah;
        }
        b.low_blocks = 0;
        b.low_peak.reset();
        b.target.reset();
    } else if (b.target && b.reference > *b.target) {
        // Air that stayed below it period after period: a layer that aged,
        // or a room that changed. Followed over the window, a quarter as
        // fast when the evidence came at another humidity.
        const double mismatch = std::abs(b.target_ah - b.reference_ah) > kHumidityMatch ? 4.0 : 1.0;
        const double tau = burn_in ? kBurnInFallS : b.window_s * mismatch;
        b.reference = std::max(*b.target, b.reference - weight(dt_s, tau) * (b.reference - *b.target));
    }

    if (!b.block_peak || b.smooth > *b.block_peak) {
        b.block_peak = b.smooth;
        b.block_peak_ah = ah.value_or(b.reference_ah);
    }
    if (static_cast<double>(t - b.block_start_ms) >= kBlockS * 1000) {
        if (*b.block_peak < b.reference - kLowMargin) {
            // The target is the highest of the last periods that were all
            // low: the evidence of the last two days, not of the first.
            ++b.low_blocks;
            if (b.low_blocks >= (burn_in ? kBurnInLowBlocks : kLowBlocks)) {
                const bool earlier_higher = b.low_peak && *b.low_peak > *b.block_peak && !burn_in;
                b.target = earlier_higher ? b.low_peak : b.block_peak;
                b.target_ah = earlier_higher ? b.target_ah : b.block_peak_ah;
            }
            b.low_peak = b.block_peak;
            if (!b.target) {
                b.target_ah = b.block_peak_ah;
            }
        } else {
            b.low_blocks = 0;
            b.low_peak.reset();
            b.target.reset();
        }
        b.block_start_ms = t;
        b.block_peak.reset();
    }

    // Evidence for trusting the reference: the air came back to it and
    // stayed, on different days, once the chip has settled.
    if (b.smooth >= b.reference - kCleanBand) {
        b.clean_run_s = std::min(kMaxLearnedS, b.clean_run_s + dt_s);
        b.clean_run_peak = std::max(b.clean_run_peak.value_or(m), m);
        if (!burn_in && b.clean_run_s >= kCleanEpisodeS &&
            (!b.last_clean_ms || static_cast<double>(t - *b.last_clean_ms) >= kCleanDaysApartS * 1000)) {
            ++b.clean_days;
            b.last_clean_ms = t;
        }
        // The static reference: fixed by the first evidence of clean air,
        // raised when a clean episode shows cleaner air than it by more
        // than the noise, never lowered.
        if (!burn_in && b.clean_run_s >= kCleanEpisodeS && b.static_reference &&
            *b.clean_run_peak > *b.static_reference + std::max(kLowMargin, kStaticRaiseSpreads * b.spread)) {
            b.static_reference = *b.clean_run_peak;
        }
    } else {
        b.clean_run_s = 0;
        b.clean_run_peak.reset();
    }
    if (!b.static_reference && confidence_of(b, false, burn_in) >= 2) {
        b.static_reference = std::max(b.reference, b.clean_run_peak.value_or(b.reference));
    }
    b.last_ms = t;
}

Estimate Estimator::update(const Reading &reading) {
    // A resistance that no layer reads is no reading: what was, stays.
    // Nor is a time that no clock holds: no difference of two overflows.
    if (!std::isfinite(reading.gas_ohm) || reading.gas_ohm < kMinGasOhm || reading.gas_ohm > kMaxGasOhm ||
        reading.time_ms < -kMaxTimeMs || reading.time_ms > kMaxTimeMs) {
        return last_.value_or(Estimate{});
    }
    const int64_t t = reading.time_ms;
    // After a clock set back: a reading that goes on from the times before
    // it was a stale stamp among the right ones, and the step is undone;
    // once the new times ran on for an hour, they are the clock's.
    if (before_step_) {
        const int64_t old_last = before_step_->last_ms_.value_or(t);
        if (t > old_last && static_cast<double>(t - old_last) <= kLongGapS * 1000) {
            const uint64_t out_of_order = out_of_order_, held_out = held_out_, held_ahead = held_ahead_;
            const bool estimates = estimates_;
            const std::shared_ptr<const Estimator> before = std::move(before_step_);
            *this = *before;
            out_of_order_ = out_of_order;
            held_out_ = held_out;
            held_ahead_ = held_ahead;
            estimates_ = estimates;
        } else if (t > step_ms_ && static_cast<double>(t - step_ms_) >= kConfirmAheadS * 1000) {
            before_step_.reset();
        }
    }
    // The same reading again (a duplicate line of a log, a second update with
    // one measurement) or one a little out of order tells nothing new; only
    // a clock set back by more than a long gap starts afresh.
    if (last_ms_ && t <= *last_ms_ && static_cast<double>(*last_ms_ - t) <= kLongGapS * 1000) {
        ++out_of_order_;
        return last_.value_or(Estimate{});
    }
    // Far ahead of the last: a clock that jumped, or stamps of a wrong one.
    // Believed once later readings ran on from it for an hour; until then
    // held back, so that a burst of them cannot move the period clock.
    bool jumped = false;
    // (A restored state's last reading may lie days back: that is a gap.)
    if (last_ms_ && !resumed_ && static_cast<double>(t - *last_ms_) > kAheadS * 1000) {
        if (!ahead_from_ms_ || t <= *ahead_last_ms_ || static_cast<double>(t - *ahead_last_ms_) > kLongGapS * 1000) {
            ahead_from_ms_ = t;
        }
        ahead_last_ms_ = t;
        if (static_cast<double>(t - *ahead_from_ms_) < kConfirmAheadS * 1000) {
            ++held_ahead_;
            return last_.value_or(Estimate{});
        }
        jumped = true;
    }
    ahead_from_ms_.reset();
    ahead_last_ms_.reset();
    resumed_ = false;
    // (What was before a clock set back, kept to return to.)
    const bool set_back = last_ms_ && t < *last_ms_;
    std::shared_ptr<const Estimator> before =
        set_back && !before_step_ ? std::make_shared<const Estimator>(*this) : nullptr;
    if (implausible(reading)) {
        ++held_out_;
        return last_.value_or(Estimate{});
    }
    if (stuck_reading(reading)) {
        ++stuck_;
        return last_.value_or(Estimate{});
    }
    if (before) {
        before_step_ = std::move(before);
        step_ms_ = t;
    }
    double dt_s = 0;
    if (!last_ms_ || t <= *last_ms_ || static_cast<double>(t - *last_ms_) > kLongGapS * 1000) {
        warm_from_ms_ = t;  // a cold layer reads high: wait before trusting it
        if (baseline_) {
            baseline_->recent.clear();  // readings across a gap are no neighbours
        }
        // A clock set back, or one that jumped ahead: what was learned moves
        // with it, the burn-in's start too (its 48 hours are the chip's own),
        // and the period starts again at the new time.
        if (last_ms_ && (t < *last_ms_ || jumped)) {
            const int64_t delta = t - (baseline_ ? baseline_->last_ms : *last_ms_);
            if (baseline_) {
                shift_times(*baseline_, delta);
                // A step back leaves the clock behind the times written
                // before; a jump ahead makes up for as much.
                baseline_->clock_behind_ms =
                    std::clamp<int64_t>(baseline_->clock_behind_ms - delta, 0, kMaxClockBehindMs);
                first_seen_ms_ = baseline_->first_seen_ms;
            } else if (first_seen_ms_) {
                *first_seen_ms_ += delta;
            }
        }
    } else {
        dt_s = static_cast<double>(t - *last_ms_) / 1000.0;
    }
    last_ms_ = t;
    if (!first_seen_ms_) {
        first_seen_ms_ = t;
    }
    const bool warming = static_cast<double>(t - warm_from_ms_) < kWarmUpS * 1000;
    const bool burn_in = static_cast<double>(t - *first_seen_ms_) < kBurnInS * 1000;
    const std::optional<double> ah = water_vapour(reading);
    const double s = compensated_log(reading.gas_ohm, ah);

    if (!warming) {
        if (!baseline_) {
            Baseline fresh;
            fresh.reference = s;
            fresh.smooth = s;
            fresh.spread = kSpreadStart;
            fresh.last_ms = t;
            fresh.first_seen_ms = *first_seen_ms_;
            fresh.window_s = window_s_;
            fresh.reference_ah = ah.value_or(kReferenceHumidity);
            fresh.block_start_ms = t;
            baseline_ = fresh;
        }
        learn(*baseline_, s, ah, dt_s, t, burn_in);
    }

    Estimate e;
    e.compensated_ohm = std::exp(s);
    if (baseline_) {
        const Baseline &b = *baseline_;
        e.baseline_ohm = std::exp(b.reference);
        // What the indices show: the median of the last three readings, so
        // that one wrong reading never shows, at one reading's delay.
        const auto shown_from = b.recent.size() > static_cast<std::size_t>(kIndexMedianReadings)
                                    ? b.recent.end() - kIndexMedianReadings
                                    : b.recent.begin();
        const double shown = warming || b.recent.empty() ? s : median({shown_from, b.recent.end()});
        e.index = index_against(b.reference, shown);
        if (b.static_reference) {
            e.static_index = index_against(*b.static_reference, shown);
        }
        e.confidence = confidence_of(b, warming, burn_in);
    }
    e.status = warming             ? Status::WarmingUp
               : burn_in           ? Status::BurnIn
               : e.confidence >= 2 ? Status::Ready
                                   : Status::Learning;
    e.band = band_of(e.index);
    if (e.confidence >= 2 && estimates_) {
        // Rs/R0 = (C/C0)^-beta, from the index: each halving of the
        // resistance multiplies the equivalent by 2^(1/beta).
        const double halvings = (e.index - 100.0) / kIndexPerHalving;
        e.voc_ppm = kVocCleanPpm * std::exp2(halvings / kVocExponent);
        const double co2 = std::max(kCo2OutdoorPpm, kCo2OutdoorPpm + kCo2PerVocPpm * (*e.voc_ppm - kVocCleanPpm));
        if (co2 <= kCo2ModelMaxPpm) {
            e.co2_ppm = co2;
        }
    }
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
