/*
 * Picks the settings for the next measurement and turns the result into a sample, counting
 * finished ones to decide when gas is heated for.
 */
#include "bme680/station/pipeline.hpp"

namespace bme680::station {

Settings SamplePipeline::next_settings() const {
    Settings use = settings_;
    // With gas_every_ at 3, samples 0, 3 and 6 heat; it must not be 0.
    use.gas = settings_.gas && finished_ % gas_every_ == 0;
    return use;
}

Sample SamplePipeline::finish(const Settings &used, const Measurement &m, time_point time, AirQualityTracker *air) {
    // Updates settings_ for the next measurement.
    follow_ambient(settings_, m);
    Sample sample = make_sample(m, time, corrections_);
    if (used.gas) {
        last_gas_ = sample.gas_ohm;
        gas_time_ = time;
    } else if (settings_.gas && gas_every_ > 1 && last_gas_) {
        sample.gas_ohm = last_gas_;  // carried over from the last heated sample
        sample.gas_valid = true;
        sample.heat_stable = true;
    }
    if (air != nullptr) {
        air->apply(sample, used.gas);
    }
    ++finished_;
    return sample;
}

}  // namespace bme680::station
