// The air-quality estimate as the tool and the service run it: one
// estimator per sensor, its state file restored at start and saved every few
// minutes and at the end, and the estimate put into each sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bme680/air_quality.hpp"
#include "bme680/station/failure.hpp"
#include "bme680/station/sample.hpp"

namespace bme680::station {

inline constexpr int64_t kStateSaveEveryMs = int64_t{5} * 60 * 1000;

// "TARGET_C:MS": the heater profile a baseline was learned with.
std::string heater_profile(const Settings &settings);

// The estimate's figures, put into the sample.
void put_estimate(Sample &sample, const air_quality::Estimate &estimate);

class AirQualityTracker {
public:
    // An empty state_path keeps the baseline in memory only. The window is
    // the state's own unless one is asked for.
    explicit AirQualityTracker(std::string state_path, std::optional<double> window_s = std::nullopt)
        : path_(std::move(state_path)), window_s_(window_s) {}

    // For the started sensor: restores the state file when it fits; the
    // warnings (none, or one) say why it did not. Not failures: the
    // estimate learns from scratch instead.
    std::vector<std::string> start(const bme680_calibration &calibration, const Settings &settings, int64_t now_ms);

    // Puts the estimate into the sample: a new one when its gas reading is
    // fresh, valid and heat-stable, else the last one (absent before the
    // first; more than kLongGapS after the last reading taken in, as warming
    // up: confidence 0, no estimates).
    void apply(Sample &sample, bool fresh_gas);

    // Saves when the last save is kStateSaveEveryMs old (force: now); a
    // failure names the file and the cause. Nothing to save is no failure.
    // Not durable (a replay's saves on the log's schedule): a save that is
    // due is kept in memory, and only a forced one is written, unflushed;
    // a replay renames its state once, not every 5 minutes of log time.
    std::optional<Failure> save(int64_t now_ms, bool force, bool durable = true);

    // Leaves the estimates (VOC and CO2 equivalents) out of every sample.
    void set_estimates(bool on) {
        estimates_ = on;
        estimator_.set_estimates(on);
    }
    // The state files written so far.
    [[nodiscard]] uint64_t writes() const { return writes_; }

    [[nodiscard]] const air_quality::Estimator &estimator() const { return estimator_; }
    // The chip it was started for (sensor_identity), empty before start().
    [[nodiscard]] const std::string &sensor() const { return sensor_; }

private:
    std::string path_;
    std::optional<double> window_s_;
    std::string sensor_;
    std::string heater_;
    air_quality::Estimator estimator_;
    std::optional<int64_t> saved_ms_;
    bool told_out_of_order_ = false;
    bool told_set_back_ = false;
    bool told_held_out_ = false;
    bool told_held_ahead_ = false;
    bool told_stuck_ = false;
    bool estimates_ = true;
    uint64_t writes_ = 0;
};

}  // namespace bme680::station
