// CPU cost of the compensation, of a readout against an in-memory bus, and
// of the C++ API's measurement cycle on the simulated sensor (simulated
// clock: no real waiting).
#include <benchmark/benchmark.h>

#include "bme680/sensor.hpp"
#include "bme680/sim/simulated_sensor.hpp"
#include "memory_bus.hpp"

namespace {

void CompensateSample(benchmark::State &state) {
    bme680_device dev = bme680::bench::memory_device();
    bme680_sample sample{};
    // The readout with its bus reduced to one copy: compensation dominates.
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc_temperature(502676, &dev));
        benchmark::DoNotOptimize(calc_pressure(326569, &dev));
        benchmark::DoNotOptimize(bme680_get_sensor_data(&sample, &dev));
    }
}
BENCHMARK(CompensateSample);

void ReadoutInMemory(benchmark::State &state) {
    bme680_device dev = bme680::bench::memory_device();
    bme680_sample sample{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bme680_get_sensor_data(&sample, &dev));
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(ReadoutInMemory);

void CxxMeasureSimulated(benchmark::State &state) {
    bme680::sim::SimulatedSensor sim;
    bme680::Sensor sensor(sim, 0x76);
    if (!sensor.init()) {
        state.SkipWithError("init failed");
        return;
    }
    const bme680::Settings settings;
    for (auto _ : state) {
        sim.clear_log();
        auto m = sensor.measure(settings);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(CxxMeasureSimulated);

}  // namespace

BENCHMARK_MAIN();
