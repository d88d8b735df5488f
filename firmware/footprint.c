/* The smallest image that holds the whole driver: every public operation
 * referenced and nothing else, so that the map file shows what a firmware
 * pays for the driver, library helpers included. */
#include "bme680/bme680.h"

static void (*volatile const keep[])(void) = {
    (void (*)(void))bme680_init,
    (void (*)(void))bme680_soft_reset,
    (void (*)(void))bme680_get_regs,
    (void (*)(void))bme680_set_regs,
    (void (*)(void))calc_temperature,
    (void (*)(void))calc_pressure,
    (void (*)(void))bme680_set_sensor_settings,
    (void (*)(void))bme680_get_sensor_settings,
    (void (*)(void))bme680_set_sensor_mode,
    (void (*)(void))bme680_get_sensor_mode,
    (void (*)(void))bme680_set_profile_dur,
    (void (*)(void))bme680_get_profile_dur,
    (void (*)(void))bme680_get_sensor_data,
};

int main(void) {
    return keep[0] == 0;
}
