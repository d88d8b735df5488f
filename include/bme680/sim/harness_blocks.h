/*
 * The bytes behind the console harness: the calibration blocks and the
 * field data block of one reading, as initializer lists, so that the
 * harness, the simulated sensor, the firmware image and programs of their
 * own all start from the one copy. Valid C99 and C++.
 *
 *     static const uint8_t field[BME680_HARNESS_FIELD_LEN] = BME680_HARNESS_FIELD;
 *
 * With these the driver reads 26.67 degC and 101179 Pa (temp_c1 26136,
 * temp_c2 26476).
 */
#ifndef BME680_SIM_HARNESS_BLOCKS_H
#define BME680_SIM_HARNESS_BLOCKS_H

/* Calibration block 1, registers 0x89 to 0xA1. */
#define BME680_HARNESS_CALIB1_LEN 25
#define BME680_HARNESS_CALIB1                                                                                       \
    {                                                                                                               \
        0xc0, 0x6c, 0x67, 0x03, 0x2f, 0x50, 0x90, 0xec, 0xd6, 0x58, 0xff, 0x2a, 0x1e, 0xa9, 0xff, 0x36, 0x1e, 0x00, \
            0x00, 0xc7, 0xef, 0x45, 0xf8, 0x1e, 0x01                                                                \
    }

/* Calibration block 2, registers 0xE1 to 0xF0. */
#define BME680_HARNESS_CALIB2_LEN 16
#define BME680_HARNESS_CALIB2 \
    { 0x40, 0xce, 0x27, 0x00, 0x2d, 0x14, 0x78, 0x9c, 0x18, 0x66, 0x8e, 0xab, 0xe2, 0x12, 0x10, 0x00 }

/* Field data block, registers 0x1D to 0x2B: new data, pressure, temperature,
 * humidity and gas readings. */
#define BME680_HARNESS_FIELD_LEN 15
#define BME680_HARNESS_FIELD \
    { 0x80, 0x00, 0x4f, 0xba, 0x90, 0x7a, 0xb9, 0x40, 0x4c, 0x3b, 0x80, 0x00, 0x00, 0xdc, 0x78 }

#endif
