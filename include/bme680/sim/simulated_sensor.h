/*
 * The simulated BME680 from C: a device record wired to a simulated sensor,
 * so that firmware written in C can be tested on the host without hardware.
 *
 *     bme680_sim *sim = bme680_sim_create(BUS_I2C);
 *     struct bme680_device dev = bme680_sim_device(sim, 0x76);
 *     bme680_init(&dev);  ... measure as on the target ...
 *     bme680_sim_destroy(sim);
 *
 * A simulated sensor is the active bus of the thread that created it until
 * it is destroyed; the device record's callbacks reach whichever sensor is
 * active. Destroy sensors in the reverse order of their creation.
 */
#ifndef BME680_SIM_SIMULATED_SENSOR_H
#define BME680_SIM_SIMULATED_SENSOR_H

#include <stddef.h>
#include <stdint.h>

#include "bme680/bme680.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bme680_sim bme680_sim;

/* A powered-on sensor with the harness calibration and reading; NULL when
 * out of memory. */
bme680_sim *bme680_sim_create(enum bme680_bus_kind kind);
void bme680_sim_destroy(bme680_sim *sim);

/* A device record whose callbacks reach the active simulated sensor. */
struct bme680_device bme680_sim_device(const bme680_sim *sim, uint8_t bus_address);

/* Backdoor access to the register file by full 8-bit address. */
uint8_t bme680_sim_reg(const bme680_sim *sim, uint8_t reg);
void bme680_sim_set_reg(bme680_sim *sim, uint8_t reg, uint8_t value);

/* Simulated milliseconds, advanced only by the delay callback. */
uint64_t bme680_sim_now_ms(const bme680_sim *sim);
/* Bus calls (reads and writes) since creation. */
size_t bme680_sim_bus_calls(const bme680_sim *sim);

/* Every bus call from index `from` on returns `status`. */
void bme680_sim_fail_from(bme680_sim *sim, size_t from, int8_t status);
void bme680_sim_clear_faults(bme680_sim *sim);
/* A stuck sensor starts measurements but never finishes them. */
void bme680_sim_set_stuck(bme680_sim *sim, int stuck);

#ifdef __cplusplus
}
#endif

#endif
