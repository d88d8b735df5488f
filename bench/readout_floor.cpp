// The floor of a readout: the same burst read from the same in-memory bus,
// then the compensations written straight-line in plain 32-bit arithmetic
// (64-bit only where the gas formula itself is), with none of the driver's
// handling of inputs outside the sensor's domain (no bounds on the raw
// values or fine_temp, no 64-bit steps where a 32-bit one could overflow,
// no guarded division), no record checks and no polling. Its two runtime
// divisions use the cheapest division the machine has, as the driver does
// (one instruction on x86-64; on 32-bit ARM, without a divide instruction,
// the driver's reciprocal). Counted with
// callgrind like bme680-readout-count (scripts/footprint.sh), so that the
// driver's figure is measured against it rather than quoted.
#include <cstdio>
#include <cstdlib>

#include "driver/arith.hpp"
#include "memory_bus.hpp"

namespace {

using bme680::bench::memory_device;

[[gnu::noinline]] int8_t floor_readout(bme680_sample *s, bme680_device *dev) {
    uint8_t b[15];
    if (dev->bus_read(dev->bus_address, 0x1D, b, 15) != 0) {
        return ERROR_BUS;
    }
    s->status = static_cast<uint8_t>((b[0] & 0x80) | (b[14] & 0x30));
    s->gas_profile = b[0] & 0x0F;
    s->sequence = b[1];
    if ((b[0] & 0x80) == 0) {
        return WARNING_NO_NEW_DATA;
    }
    const bme680_calibration &c = dev->calib;
    const auto raw_p = static_cast<int32_t>(b[2] << 12 | b[3] << 4 | b[4] >> 4);
    const auto raw_t = static_cast<int32_t>(b[5] << 12 | b[6] << 4 | b[7] >> 4);
    const int32_t raw_h = b[8] << 8 | b[9];
    const int32_t raw_g = b[13] << 2 | b[14] >> 6;
    const unsigned range = b[14] & 0x0F;

    // Temperature.
    const int32_t x = raw_t / 8 - c.temp_c1 * 2;
    const int32_t h = x / 2;
    const int32_t fine = x * c.temp_c2 / 2048 + (h * h / 4096) * (c.temp_c3 * 16) / 16384;
    const int32_t t = (fine * 5 + 128) / 256;
    s->temperature = static_cast<int16_t>(t);

    // Pressure.
    const int32_t tt = fine / 2 - 64000;
    const int32_t sq = (tt / 4) * (tt / 4);
    int32_t o = (sq / 2048) * c.pres_c6 / 4;
    o = (o + tt * c.pres_c5 * 2) / 4 + c.pres_c4 * 65536;
    int32_t k = sq / 8192;
    k = (k * (c.pres_c3 * 32) / 8 + c.pres_c2 * k / 2) / 262144;
    k = (32768 + k) * c.pres_c1 / 32768;
    int32_t p = (1048576 - raw_p - o / 4096) * 3125;
    p = static_cast<int32_t>(bme680::arith::div_u32(static_cast<uint32_t>(p), static_cast<uint32_t>(k))) * 2;
    const int32_t pa = ((p / 8) * (p / 8) / 8192) * c.pres_c9 / 4096;
    const int32_t pb = (p / 4) * c.pres_c8 / 8192;
    const int32_t pc = (p / 256) * (p / 256) * (p / 256) * c.pres_c10 / 131072;
    s->pressure = static_cast<uint32_t>(p + (pa + pb + pc + c.pres_c7 * 128) / 16);

    // Humidity.
    const int32_t hx = raw_h - c.hum_c1 * 16 - t * c.hum_c3 / 200;
    const int32_t hy = c.hum_c2 * (t * c.hum_c4 / 100 + t * (t * c.hum_c5 / 100) / 6400 + 16384) / 1024;
    const int32_t z = hx * hy;
    const int32_t w = (c.hum_c6 * 128 + t * c.hum_c7 / 100) / 16;
    const int32_t r = (z / 16384) * (z / 16384) / 1024;
    const int32_t hum = ((z + w * r / 2) / 1024) * 1000 / 4096;
    s->humidity = static_cast<uint32_t>(hum > 100000 ? 100000 : hum < 0 ? 0 : hum);

    // Gas resistance.
    const int64_t ga = (1340 + 5 * int64_t{c.range_error}) * lookupTable1[range] / 65536;
    const int64_t gb = int64_t{raw_g - 512} * 32768 + ga;
    const int64_t gc = int64_t{lookupTable2[range]} * ga / 512;
    s->gas_resistance = bme680::arith::div_u64_u32(static_cast<uint64_t>(gc + gb / 2), static_cast<uint32_t>(gb));
    return RESULT_OK;
}

}  // namespace

// Runs the floor n times, then once more beside the driver, whatever n:
// the floor must compute the driver's sample, or it is no floor. Every run
// makes that one extra call, so that the difference of two runs counts n
// floors exactly (n + 1 calls reach floor_readout).
int main(int argc, char **argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    bme680_device dev = memory_device();
    bme680_sample sample{};
    unsigned long checksum = 0;
    for (long i = 0; i < n; ++i) {
        if (floor_readout(&sample, &dev) != RESULT_OK) {
            return 1;
        }
        checksum += sample.pressure;
    }
    bme680_sample driver{};
    if (floor_readout(&sample, &dev) != RESULT_OK || bme680_get_sensor_data(&driver, &dev) != RESULT_OK ||
        driver.temperature != sample.temperature || driver.pressure != sample.pressure ||
        driver.humidity != sample.humidity || driver.gas_resistance != sample.gas_resistance) {
        std::fprintf(stderr, "the floor's sample differs from the driver's\n");
        return 2;
    }
    std::printf("%ld floor readouts, checksum %lu\n", n, checksum);
    return 0;
}
