// A C++ program measuring the installed simulated sensor through the C++ API,
// and taking the reading into the air-quality estimator.
#include <bme680/air_quality.hpp>
#include <bme680/sensor.hpp>
#include <bme680/sim/simulated_sensor.hpp>

#include <cstdio>

int main() {
    bme680::sim::SimulatedSensor sim;
    // Declared after sim, so it is destroyed first and never outlives the bus it was given.
    bme680::Sensor sensor(sim, 0x76);
    if (!sensor.init()) {
        return 1;
    }
    // m holds either a measurement or an error, so value() waits until the test below has passed.
    const auto m = sensor.measure(bme680::Settings{});
    if (!m) {
        std::fprintf(stderr, "%s\n", m.error().message.c_str());
        return 2;
    }
    const bme680::Measurement &v = m.value();
    std::printf("%.2f degC %.2f hPa %.3f %% %.0f ohm\n", v.temperature_c.value_or(0), v.pressure_pa.value_or(0) / 100,
                v.humidity_pct.value_or(0), v.gas_ohm.value_or(0));
    bme680::air_quality::Estimator estimator;
    const auto e = estimator.update(
        {.time_ms = 0, .gas_ohm = *v.gas_ohm, .temperature_c = v.temperature_c, .humidity_pct = v.humidity_pct});
    std::printf("air quality %.0f (%s)\n", e.index, bme680::air_quality::status_name(e.status));
    // An empty optional compares unequal to a number, so a missing humidity or gas value ends in
    // 3. One reading must leave the estimator still warming up.
    return v.humidity_pct == 49.637 && v.gas_ohm == 24527.0 && e.status == bme680::air_quality::Status::WarmingUp ? 0
                                                                                                                  : 3;
}
