#include "bme680/station/air_quality_tracker.hpp"

#include "bme680/station/failure.hpp"
#include "bme680/station/time_format.hpp"

namespace bme680::station {

std::string heater_profile(const Settings &settings) {
    return std::to_string(settings.heater_target_c) + ":" + std::to_string(settings.heater_ms);
}

std::vector<std::string> AirQualityTracker::start(const bme680_calibration &calibration, const Settings &settings,
                                                  int64_t now_ms) {
    sensor_ = air_quality::sensor_identity(calibration);
    heater_ = heater_profile(settings);
    estimator_ = air_quality::Estimator{air_quality::effective_window_s(window_s_, std::nullopt)};
    estimator_.set_estimates(estimates_);
    saved_ms_ = now_ms;  // the first save comes one period after start
    if (path_.empty()) {
        return {};
    }
    const air_quality::Restored r = air_quality::restore_state(path_, sensor_, heater_, now_ms);
    const double window = air_quality::effective_window_s(window_s_, r.window_s);
    if (r.baseline) {
        estimator_ = air_quality::Estimator{*r.baseline, !r.clock_back};
        estimator_.set_window(window);
    } else {
        estimator_ = air_quality::Estimator{window, r.first_seen_ms};
    }
    estimator_.set_estimates(estimates_);
    if (r.warning.empty()) {
        return {};
    }
    return {r.warning};
}

void AirQualityTracker::apply(Sample &sample, bool fresh_gas) {
    if (fresh_gas && sample.gas_ohm && sample.gas_valid && sample.heat_stable) {
        const int64_t t = unix_ms(sample.time);
        // A sample in the same millisecond as the last one is a duplicate
        // (a repeated log line, or samples back to back), left out quietly;
        // one before it means the times are out of order, which is told once.
        const auto &last = estimator_.last_ms();
        // A clock set back is told once too: a stale stamp each hour would
        // say it each hour.
        const bool set_back = last && *last - t > static_cast<int64_t>(air_quality::kLongGapS * 1000);
        if (set_back && !told_set_back_) {
            told_set_back_ = true;
            warn("air quality: the sample at " + rfc3339_ms(sample.time) + " is " + std::to_string((*last - t) / 1000) +
                 " s before the one before (a clock set back?): what was learned moves back with it, after a "
                 "warm-up, unless the next samples go on from the earlier times (a stale one)");
        } else if (!set_back && last && t < *last && !told_out_of_order_) {
            told_out_of_order_ = true;
            warn("air quality: the sample at " + rfc3339_ms(sample.time) +
                 " is earlier than the one before; samples out of order are left out");
        }
        estimator_.update(air_quality::Reading{.time_ms = t,
                                               .gas_ohm = *sample.gas_ohm,
                                               .temperature_c = sample.temperature_c,
                                               .humidity_pct = sample.humidity_pct});
        if (estimator_.held_out() > 0 && !told_held_out_) {
            told_held_out_ = true;
            warn("air quality: the sample at " + rfc3339_ms(sample.time) +
                 " has a temperature and humidity no room gives; such samples are left out of the learning");
        }
        if (estimator_.stuck_run() >= air_quality::kStuckToldReadings && !told_stuck_) {
            told_stuck_ = true;
            warn("air quality: the gas resistance at " + rfc3339_ms(sample.time) + " is the same as in the " +
                 std::to_string(estimator_.stuck_run() - 1) +
                 " samples before while the temperature or humidity moved (a stuck reading?); such samples are "
                 "left out of the learning");
        }
        if (estimator_.held_ahead() > 0 && !told_held_ahead_) {
            told_held_ahead_ = true;
            warn("air quality: the sample at " + rfc3339_ms(sample.time) +
                 " is more than a day after the one before; later ones are left out until the new time has run "
                 "on for an hour");
        }
    }
    // The last estimate goes on between gas readings; across a long gap
    // without one (a heater that fails to reach its temperature) it is no
    // current figure, and says so: the number stays, so that a writer meets
    // no gap, but as a layer not at its temperature, confidence 0 and no
    // estimates, as the next reading will be.
    const auto &e = estimator_.last();
    if (!e) {
        return;
    }
    const auto &last = estimator_.last_ms();
    if (last && unix_ms(sample.time) - *last > static_cast<int64_t>(air_quality::kLongGapS * 1000)) {
        air_quality::Estimate carried = *e;
        carried.status = air_quality::Status::WarmingUp;
        carried.confidence = 0;
        carried.voc_ppm.reset();
        carried.co2_ppm.reset();
        put_estimate(sample, carried);
    } else {
        put_estimate(sample, *e);
    }
}

void put_estimate(Sample &sample, const air_quality::Estimate &estimate) {
    sample.air_quality_index = estimate.index;
    sample.air_quality_static_index = estimate.static_index;
    sample.air_quality_confidence = estimate.confidence;
    sample.voc_equivalent_ppm = estimate.voc_ppm;
    sample.co2_equivalent_ppm = estimate.co2_ppm;
    sample.air_quality_status = estimate.status;
}

std::optional<Failure> AirQualityTracker::save(int64_t now_ms, bool force, bool durable) {
    const auto &baseline = estimator_.baseline();
    // A clock set back makes a save due at once, the schedule going on from
    // the new time: waiting until it caught up would keep nothing for as long.
    if (path_.empty() || !baseline ||
        (!force && saved_ms_ && now_ms >= *saved_ms_ && now_ms - *saved_ms_ < kStateSaveEveryMs)) {
        return std::nullopt;
    }
    saved_ms_ = now_ms;
    if (!durable && !force) {
        return std::nullopt;  // a replay's: what is due stays in memory until the end
    }
    ++writes_;
    return air_quality::save_state(path_, {.sensor = sensor_, .heater = heater_, .baseline = *baseline}, durable);
}

}  // namespace bme680::station
