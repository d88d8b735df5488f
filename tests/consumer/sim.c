/* A C program testing driver code against the installed simulated sensor. */
#include <bme680/bme680.h>
#include <bme680/sim/simulated_sensor.h>
#include <stdio.h>

int main(void) {
    bme680_sim *sim = bme680_sim_create(BUS_I2C);
    struct bme680_device dev;
    struct bme680_sample sample = {0};
    uint16_t wait = 0;
    int ok;
    /* The handle is tested before it goes into another call. Each failure has its own exit code, 1
       to 5. */
    if (sim == NULL) {
        return 1;
    }
    dev = bme680_sim_device(sim, 0x76);
    if (bme680_init(&dev) != RESULT_OK) {
        return 2;
    }
    dev.meas.hum_os = 1;
    dev.meas.temp_os = 2;
    dev.meas.pres_os = 2;
    dev.heater.gas_enable = 1;
    dev.heater.heater_temp = 320;
    dev.heater.heater_ms = 150;
    dev.mode = MODE_FORCED;
    /* The order matters: the mode write starts the measurement with the settings already in place,
       and || skips it when they failed. */
    if (bme680_set_sensor_settings(0xFF, &dev) != RESULT_OK || bme680_set_sensor_mode(&dev) != RESULT_OK) {
        return 3;
    }
    bme680_get_profile_dur(&wait, &dev);
    dev.delay_ms(wait);
    if (bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
        return 4;
    }
    /* The temperature is in hundredths of a degree: 2667 prints as 26.67. */
    printf("%d.%02d degC after %u simulated ms\n", sample.temperature / 100, sample.temperature % 100,
           (unsigned)bme680_sim_now_ms(sim));
    ok = sample.temperature == 2667 && sample.humidity == 49637;
    bme680_sim_destroy(sim);
    return ok ? 0 : 5;
}
