// Bus traffic of the C++ API per operation, on the simulated sensor: calls
// and payload bytes (register address bytes not counted) for start-up, the
// first sample and a steady-state sample, on both buses. Prints a Markdown
// table for docs/footprint.md.
#include <cstdio>

#include "bme680/sensor.hpp"
#include "bme680/sim/simulated_sensor.hpp"

namespace {

struct Traffic {
    unsigned calls = 0;
    unsigned bytes = 0;
};

Traffic traffic(const std::vector<bme680::sim::Call> &log) {
    Traffic t;
    for (const auto &c : log) {
        if (c.kind != bme680::sim::Call::Kind::Delay) {
            ++t.calls;
            t.bytes += c.len;
        }
    }
    return t;
}

}  // namespace

int main() {
    std::printf("| bus | operation | bus calls | payload bytes |\n|---|---|---|---|\n");
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        const char *bus = kind == BUS_SPI ? "SPI" : "I2C";
        bme680::sim::SimulatedSensor sim(kind);
        bme680::Sensor sensor(sim, 0x76);
        const bme680::Settings settings;
        const auto row = [&](const char *what) {
            const Traffic t = traffic(sim.log());
            std::printf("| %s | %s | %u | %u |\n", bus, what, t.calls, t.bytes);
            sim.clear_log();
        };
        if (!sensor.init()) {
            return 1;
        }
        row("start-up (`init`)");
        if (!sensor.measure(settings)) {
            return 2;
        }
        row("first sample (settings written)");
        for (int i = 0; i < 10; ++i) {
            if (!sensor.measure(settings)) {
                return 3;
            }
            if (i < 9) {
                sim.clear_log();
            }
        }
        row("steady-state sample");
    }
    return 0;
}
