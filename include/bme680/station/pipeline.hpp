// From a measurement to the finished sample, in one place for every front
// end (the tool, the service, Python): the heater's ambient temperature
// follows the sensor, the derived figures are added, a gas reading is
// carried over the samples taken without heating, and the air-quality
// estimate is put in.
//
// Use, per sensor:
//     SamplePipeline pipeline(settings, corrections, gas_every);
//     const Settings use = pipeline.next_settings();
//     const auto time = std::chrono::system_clock::now();
//     auto m = sensor.measure(use);
//     if (m) { Sample s = pipeline.finish(use, m.value(), time, &tracker); ... }
// A front end that takes settings per call (Python's measure(settings))
// measures with its own and passes them as `used`; the ambient it learns is
// then in settings().
#pragma once

#include <chrono>
#include <optional>

#include "bme680/sensor.hpp"
#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/sample.hpp"

namespace bme680::station {

class SamplePipeline {
public:
    using time_point = std::chrono::system_clock::time_point;

    // `asked`: the settings as the user gave them (gas on or off); gas_every:
    // the heater runs on every Nth good sample (1: on every one), the others
    // carry the last gas reading over.
    explicit SamplePipeline(const Settings &asked, const Corrections &corrections = {}, unsigned gas_every = 1)
        : settings_(asked), corrections_(corrections), gas_every_(gas_every < 1 ? 1 : gas_every) {}

    // The settings for the next measurement: the asked ones with the
    // ambient temperature learned so far, heating when it is the gas's turn.
    [[nodiscard]] Settings next_settings() const;

    // The finished sample of a measurement taken at `time` with `used`
    // (next_settings(), or the caller's own): ambient followed for the next
    // one, derived figures, gas carried over when `used` did not heat, and
    // with `air` (null: none) the estimate, a new one when this sample heated.
    Sample finish(const Settings &used, const Measurement &m, time_point time, AirQualityTracker *air = nullptr);

    // Corrections for the samples from now on (Python takes them per call).
    void set_corrections(const Corrections &corrections) { corrections_ = corrections; }

    // The asked settings with the ambient temperature followed.
    [[nodiscard]] const Settings &settings() const { return settings_; }
    // When the gas value of the last finished sample was measured; none
    // before the first heated sample.
    [[nodiscard]] std::optional<time_point> gas_time() const { return gas_time_; }
    // Finished samples so far.
    [[nodiscard]] uint64_t finished() const { return finished_; }

private:
    Settings settings_;
    Corrections corrections_;
    unsigned gas_every_;
    uint64_t finished_ = 0;
    std::optional<double> last_gas_;
    std::optional<time_point> gas_time_;
};

}  // namespace bme680::station
