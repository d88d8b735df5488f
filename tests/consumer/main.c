/* A C program using the installed driver with a bus of its own. */
#include <bme680/bme680.h>
#include <bme680/version.h>
#include <stdio.h>
#include <string.h>

static const uint8_t calib1[25] = {0xc0, 0x6c, 0x67, 0x03, 0x2f, 0x50, 0x90, 0xec, 0xd6, 0x58, 0xff, 0x2a, 0x1e,
                                   0xa9, 0xff, 0x36, 0x1e, 0x00, 0x00, 0xc7, 0xef, 0x45, 0xf8, 0x1e, 0x01};
static const uint8_t calib2[16] = {0x40, 0xce, 0x27, 0x00, 0x2d, 0x14, 0x78, 0x9c,
                                   0x18, 0x66, 0x8e, 0xab, 0xe2, 0x12, 0x10, 0x00};
static const uint8_t field[15] = {0x80, 0x00, 0x4f, 0xba, 0x90, 0x7a, 0xb9, 0x40,
                                  0x4c, 0x3b, 0x80, 0x00, 0x00, 0xdc, 0x78};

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
    memset(&dev, 0, sizeof dev);
    memset(&sample, 0, sizeof sample);
    dev.bus_address = 0x76;
    dev.bus_kind = BUS_I2C;
    dev.bus_read = bus_read;
    dev.bus_write = bus_write;
    dev.delay_ms = wait_ms;
    if (bme680_init(&dev) != RESULT_OK || bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
        return 1;
    }
    printf("bme680 %s: %d %u %u %u\n", BME680_VERSION, sample.temperature, (unsigned)sample.pressure,
           (unsigned)sample.humidity, (unsigned)sample.gas_resistance);
    return sample.temperature == 2667 && sample.pressure == 101179 ? 0 : 2;
}
