// A C++ program reading a sample from the installed simulated sensor.
#include <bme680/bme680.h>
#include <bme680/sim/simulated_sensor.hpp>

#include <cstdio>

int main() {
    bme680::sim::SimulatedSensor sensor;
    const bme680::ActiveBus active(sensor);
    bme680_device dev = sensor.make_device();
    if (bme680_init(&dev) != RESULT_OK) {
        return 1;
    }
    dev.meas = {1, 2, 3, 0};
    dev.heater = {0, 0, 1, 320, 150};
    dev.mode = MODE_FORCED;
    uint16_t wait = 0;
    bme680_sample sample{};
    if (bme680_set_sensor_settings(0xFF, &dev) != RESULT_OK || bme680_set_sensor_mode(&dev) != RESULT_OK) {
        return 2;
    }
    bme680_get_profile_dur(&wait, &dev);
    dev.delay_ms(wait);
    if (bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
        return 3;
    }
    std::printf("%.2f degC %.2f hPa %.3f %% %u ohm\n", sample.temperature / 100.0, sample.pressure / 100.0,
                sample.humidity / 1000.0, static_cast<unsigned>(sample.gas_resistance));
    return sample.humidity == 49637 && sample.gas_resistance == 24527 ? 0 : 4;
}
