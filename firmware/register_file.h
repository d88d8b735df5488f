/* An in-memory register file that answers the driver like a BME680 on the
 * two-wire bus: identification, the harness calibration, a soft reset, and
 * a forced measurement that finishes at once with the harness reading.
 * Every bus call is logged, and any one can be made to fail. */
#ifndef BME680_FIRMWARE_REGISTER_FILE_H
#define BME680_FIRMWARE_REGISTER_FILE_H

#include <stdint.h>

#include "bme680/bme680.h"

enum { RF_LOG_MAX = 32 };

struct rf_call {
    uint8_t write; /* 1 for a write, 0 for a read */
    uint8_t reg;
    uint16_t len;
    uint8_t first; /* first byte written */
};

struct register_file {
    uint8_t regs[256];
    struct rf_call log[RF_LOG_MAX];
    unsigned calls; /* bus calls since the last rf_clear_log */
    int fail_call;  /* index of the call to fail, -1 for none */
    uint32_t waited_ms;
};

extern struct register_file rf;

/* Power-on state: identification, calibration, control registers zero. */
void rf_power_on(void);
void rf_clear_log(void);
/* A device record wired to the register file. */
struct bme680_device rf_device(void);

#endif
