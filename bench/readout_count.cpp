// Runs a fixed number of readouts against the in-memory bus, for counting
// instructions per readout with callgrind (scripts/footprint.sh).
#include <cstdio>
#include <cstdlib>

#include "memory_bus.hpp"

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    bme680_device dev = bme680::bench::memory_device();
    bme680_sample sample{};
    unsigned long checksum = 0;
    for (long i = 0; i < n; ++i) {
        if (bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
            return 1;
        }
        checksum += sample.pressure;
    }
    std::printf("%ld readouts, checksum %lu\n", n, checksum);
    return 0;
}
