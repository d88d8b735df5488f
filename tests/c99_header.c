/* Compiled as C99: the driver's public header is usable from C firmware. */
#include <stddef.h>

#include "bme680/bme680.h"

static int8_t no_bus(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    (void)bus_address;
    (void)reg;
    (void)data;
    (void)len;
    return 1;
}

static void no_wait(uint32_t ms) {
    (void)ms;
}

int main(void) {
    struct bme680_device dev = {0};
    bme680_sample sample = {0};
    dev.bus_kind = BUS_I2C;
    dev.bus_read = no_bus;
    dev.bus_write = no_bus;
    dev.delay_ms = no_wait;
    /* A bus that always fails must give ERROR_BUS with its status kept. */
    if (bme680_init(&dev) != ERROR_BUS || dev.bus_result != 1) {
        return 1;
    }
    if (bme680_get_sensor_data(&sample, &dev) != ERROR_BUS) {
        return 2;
    }
    if (bme680_init(NULL) != ERROR_NULL_POINTER || lookupTable2[15] != 125000u) {
        return 3;
    }
    return 0;
}
