/* The simulated sensor from C: a measurement, a failing bus and a stuck
 * sensor reach the driver's results through the C interface alone. */
#include <stdio.h>

#include "bme680/bme680.h"
#include "bme680/sim/simulated_sensor.h"

static int failures;

/* The do/while makes the macro a single statement. A failed check is counted and the run goes on,
   so that one run can report several failures. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            printf("%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* Runs one forced measurement and returns the first failing result. Settings go before the mode,
   because the mode write starts the measurement; both repeat on each call, as forced mode measures
   once and then sleeps. */
static int measure(struct bme680_device *dev, struct bme680_sample *sample) {
    uint16_t wait = 0;
    int8_t rslt;
    dev->meas.hum_os = 1;
    dev->meas.temp_os = 2;
    dev->meas.pres_os = 2;
    dev->heater.gas_enable = 1;
    dev->heater.heater_temp = 320;
    dev->heater.heater_ms = 150;
    dev->mode = MODE_FORCED;
    rslt = bme680_set_sensor_settings(0xFF, dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_set_sensor_mode(dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;
    }
    bme680_get_profile_dur(&wait, dev);
    dev->delay_ms(wait);
    return bme680_get_sensor_data(sample, dev);
}

int main(void) {
    struct bme680_sample sample = {0};
    bme680_sim *sim = bme680_sim_create(BUS_SPI);
    struct bme680_device dev = bme680_sim_device(sim, 0);
    CHECK(bme680_init(&dev) == RESULT_OK);
    CHECK(dev.calib.temp_c1 == 26136);
    CHECK(measure(&dev, &sample) == RESULT_OK);
    CHECK(sample.temperature == 2667 && sample.pressure == 101179 && sample.humidity == 49637);
    CHECK(sample.gas_resistance == 24527);
    CHECK(bme680_sim_now_ms(sim) > 150);
    CHECK(bme680_sim_bus_calls(sim) > 10);

    bme680_sim_set_stuck(sim, 1);
    CHECK(measure(&dev, &sample) == WARNING_NO_NEW_DATA);
    bme680_sim_set_stuck(sim, 0);

    /* Starting at the present call count leaves the earlier traffic alone. The status -7 must
       survive in bus_result while the driver returns ERROR_BUS. */
    bme680_sim_fail_from(sim, bme680_sim_bus_calls(sim), -7);
    CHECK(measure(&dev, &sample) == ERROR_BUS);
    CHECK(dev.bus_result == -7);
    bme680_sim_clear_faults(sim);

    /* Needs the bus fault cleared first, or init would stop at ERROR_BUS. 0x60 is not the chip id
       that init accepts. */
    bme680_sim_set_reg(sim, 0xD0, 0x60);
    CHECK(bme680_init(&dev) == ERROR_NO_DEVICE && bme680_sim_reg(sim, 0xD0) == 0x60);
    bme680_sim_destroy(sim);
    printf("c_sim: %d failed checks\n", failures);
    /* Not the count itself: an exit status keeps 8 bits on POSIX systems, so 256 failures would
       read as 0. */
    return failures == 0 ? 0 : 1;
}
