/*
 * Keeps one air-quality estimator running for a sensor and heater profile, and carries its
 * baseline across restarts in a file. start() has to come first, because it sets the sensor and
 * heater strings that save() writes beside the baseline. After that apply() feeds samples in and
 * copies the latest estimate out, while save() limits how often the file is written.
 */
#include "air_quality_tracker.hpp"

namespace bme680::tool {

std::string heater_profile(const Settings &settings) {
    return std::to_string(settings.heater_target_c) + ":" + std::to_string(settings.heater_ms);
}

std::string AirQualityTracker::start(const bme680_calibration &calibration, const Settings &settings, int64_t now_ms) {
    sensor_ = air_quality::sensor_identity(calibration);
    heater_ = heater_profile(settings);
    estimator_ = air_quality::Estimator{};
    saved_ms_ = now_ms;  // the first save comes one period after start
    if (path_.empty()) {
        return {};
    }
    const air_quality::Restored r = air_quality::restore_state(path_, sensor_, heater_, now_ms);
    if (r.baseline) {
        estimator_ = air_quality::Estimator{*r.baseline};
    }
    return r.warning;
}

void AirQualityTracker::apply(Sample &sample, bool fresh_gas) {
    // A sample that fails this test leaves the estimator alone but still receives its last result
    // below.
    if (fresh_gas && sample.gas_ohm && sample.gas_valid && sample.heat_stable) {
        estimator_.update(air_quality::Reading{.time_ms = unix_ms(sample.time),
                                               .gas_ohm = *sample.gas_ohm,
                                               .temperature_c = sample.temperature_c,
                                               .humidity_pct = sample.humidity_pct});
    }
    if (const auto &e = estimator_.last()) {
        sample.air_quality_index = e->index;
        sample.air_quality_status = e->status;
    }
}

std::optional<std::string> AirQualityTracker::save(int64_t now_ms, bool force) {
    const auto &baseline = estimator_.baseline();
    if (path_.empty() || !baseline || (!force && saved_ms_ && now_ms - *saved_ms_ < kStateSaveEveryMs)) {
        return std::nullopt;
    }
    // Noted before the write, so after a failed save the next unforced try waits a full period.
    saved_ms_ = now_ms;
    return air_quality::save_state(path_, {.sensor = sensor_, .heater = heater_, .baseline = *baseline});
}

}  // namespace bme680::tool
