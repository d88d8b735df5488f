/* A C program using the installed driver with a bus of its own. */
#include <bme680/bme680.h>
#include <bme680/sim/harness_blocks.h>
#include <bme680/version.h>
#include <stdio.h>
#include <string.h>

static const uint8_t calib1[BME680_HARNESS_CALIB1_LEN] = BME680_HARNESS_CALIB1;
static const uint8_t calib2[BME680_HARNESS_CALIB2_LEN] = BME680_HARNESS_CALIB2;
static const uint8_t field[BME680_HARNESS_FIELD_LEN] = BME680_HARNESS_FIELD;

/* Answers by start register, as a chip with one finished measurement would. The length tests keep
   memcpy inside each block; other reads leave data as the caller set it and still report success. */
static int8_t bus_read(uint8_t addr, uint8_t reg, uint8_t *data, uint16_t len) {
    (void)addr;
    if (reg == 0xD0) {
        data[0] = BME680_CHIP_ID;
    } else if (reg == 0x89 && len <= sizeof calib1) {
        memcpy(data, calib1, len);
    } else if (reg == 0xE1 && len <= sizeof calib2) {
        memcpy(data, calib2, len);
    } else if (reg == 0x1D && len <= sizeof field) {
        memcpy(data, field, len);
    }
    return 0;
}

/* Accepts and drops each write, so settings have no effect and each field read returns the same
   bytes. */
static int8_t bus_write(uint8_t addr, uint8_t reg, uint8_t *data, uint16_t len) {
    (void)addr;
    (void)reg;
    (void)data;
    (void)len;
    return 0;
}

static void wait_ms(uint32_t ms) {
    (void)ms;
}

int main(void) {
    struct bme680_device dev;
    struct bme680_sample sample;
    /* Gives defined values to the members not set below. */
    memset(&dev, 0, sizeof dev);
    memset(&sample, 0, sizeof sample);
    dev.bus_address = 0x76;
    dev.bus_kind = BUS_I2C;
    dev.bus_read = bus_read;
    dev.bus_write = bus_write;
    dev.delay_ms = wait_ms;
    /* No measurement is started, since the field block already holds a result. The || reads the
       sample only after a successful start-up. */
    if (bme680_init(&dev) != RESULT_OK || bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
        return 1;
    }
    printf("bme680 %s: %d %u %u %u\n", BME680_VERSION, sample.temperature, (unsigned)sample.pressure,
           (unsigned)sample.humidity, (unsigned)sample.gas_resistance);
    return sample.temperature == 2667 && sample.pressure == 101179 ? 0 : 2;
}
