/*
 * BME680 driver: temperature, pressure, humidity and gas resistance.
 *
 * The driver reaches the sensor only through three callbacks in the device
 * record. It keeps no state outside that record, allocates nothing and uses
 * integer arithmetic only. This header is valid C99 and C++.
 *
 * Units: temperature in 1/100 degC, pressure in Pa, humidity in 1/1000 %RH
 * (0 to 100000), gas resistance in ohm, heater temperature in degC,
 * durations in ms.
 */
#ifndef BME680_BME680_H
#define BME680_BME680_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: negative values are errors, positive values warnings. */
enum bme680_result_code {
    RESULT_OK = 0,
    ERROR_NULL_POINTER = -1,
    ERROR_BUS = -2,
    ERROR_NO_DEVICE = -3,
    ERROR_BAD_LENGTH = -4,
    /* The sensor still reported a measurement mode after the bounded number
     * of sleep requests (bme680_set_sensor_mode). */
    ERROR_TIMEOUT = -5,
    WARNING_MODE_NOT_FORCED = 1,
    WARNING_NO_NEW_DATA = 2
};

/* Flags in bme680_device.corrections; the driver sets them, never clears. */
enum bme680_correction { CORRECTED_TO_MIN = 1, CORRECTED_TO_MAX = 2 };

/* Power modes in bme680_device.mode; only bits 0-1 reach the sensor. */
enum bme680_power_mode { MODE_SLEEP = 0, MODE_FORCED = 1 };

/* Bus kinds. Every value but BUS_SPI is handled as the two-wire bus. */
enum bme680_bus_kind {
    BUS_SPI = 0,
    BUS_I2C = 1,
    BUS_KIND_FORCE_32BIT = 0x7FFFFFFF /* keeps the field 32 bits wide */
};

/* Selection bits for bme680_set_sensor_settings and
 * bme680_get_sensor_settings. */
enum bme680_select {
    SELECT_TEMP_OS = 0x01,
    SELECT_PRES_OS = 0x02,
    SELECT_HUM_OS = 0x04,
    SELECT_HEATER_PROFILE = 0x08,
    SELECT_FILTER = 0x10,
    SELECT_HEATER_CONTROL = 0x20,
    SELECT_GAS_ENABLE = 0x40,
    SELECT_PROFILE = 0x80
};

/* Status bits in bme680_sample.status. */
enum bme680_status { STATUS_NEW_DATA = 0x80, STATUS_GAS_VALID = 0x20, STATUS_HEAT_STABLE = 0x10 };

/* spi_page after a page selection that failed: the sensor's page is not
 * known, so the next access selects its page again. */
#define BME680_SPI_PAGE_UNKNOWN 0xFFu

/* Identification byte of a BME680. */
#define BME680_CHIP_ID 0x61u

/* Bus callback: bus address, register address, buffer, length; returns 0
 * on success, anything else on failure. */
typedef int8_t (*bme680_bus_fn)(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len);

/* Delay callback: waits the given number of milliseconds. */
typedef void (*bme680_delay_fn)(uint32_t ms);

struct bme680_calibration {
    uint16_t hum_c1;
    uint16_t hum_c2;
    int8_t hum_c3;
    int8_t hum_c4;
    int8_t hum_c5;
    uint8_t hum_c6;
    int8_t hum_c7;
    int8_t gas_c1;
    int16_t gas_c2;
    int8_t gas_c3;
    uint16_t temp_c1;
    int16_t temp_c2;
    int8_t temp_c3;
    uint16_t pres_c1;
    int16_t pres_c2;
    int8_t pres_c3;
    int16_t pres_c4;
    int16_t pres_c5;
    int8_t pres_c6;
    int8_t pres_c7;
    int16_t pres_c8;
    int16_t pres_c9;
    uint8_t pres_c10;
    /* Temperature in 1/5120 degC, left by calc_temperature for the pressure
     * and humidity compensations. */
    int32_t fine_temp;
    uint8_t heat_range; /* 0 to 3 */
    int8_t heat_value;
    int8_t range_error; /* -8 to 7 */
};

struct bme680_meas_config {
    uint8_t hum_os;  /* oversampling code 0..5 */
    uint8_t temp_os; /* oversampling code 0..5 */
    uint8_t pres_os; /* oversampling code, low three bits used */
    uint8_t filter;  /* filter size code 0..7 */
};

struct bme680_heater_config {
    uint8_t profile;      /* heater profile index 0..10 */
    uint8_t heater_off;   /* 0, or 8 to switch the heater off */
    uint8_t gas_enable;   /* 0 or 1 */
    uint16_t heater_temp; /* target temperature, degC (200..400 used) */
    uint16_t heater_ms;   /* heating duration, ms */
};

struct bme680_device {
    uint8_t chip_id;
    uint8_t bus_address;
    enum bme680_bus_kind bus_kind;
    uint8_t spi_page;
    int8_t ambient_temp; /* degC, used by the heater computation */
    struct bme680_calibration calib;
    struct bme680_meas_config meas;
    struct bme680_heater_config heater;
    uint8_t mode;
    uint8_t new_data;
    uint8_t corrections;
    bme680_bus_fn bus_read;
    bme680_bus_fn bus_write;
    bme680_delay_fn delay_ms;
    int8_t bus_result; /* status of the last bus callback, as returned */
};

struct bme680_sample {
    uint8_t status;          /* STATUS_* bits */
    uint8_t gas_profile;     /* heater profile index of the gas measurement */
    uint8_t sequence;        /* sequence byte, as read */
    int16_t temperature;     /* 1/100 degC */
    uint32_t pressure;       /* Pa */
    uint32_t humidity;       /* 1/1000 %RH, 0..100000 */
    uint32_t gas_resistance; /* ohm */
};

typedef struct bme680_calibration bme680_calibration;
typedef struct bme680_meas_config bme680_meas_config;
typedef struct bme680_heater_config bme680_heater_config;
typedef struct bme680_device bme680_device;
typedef struct bme680_sample bme680_sample;

/* Gas range tables, indexed by the gas range 0..15. */
extern const uint32_t lookupTable1[16];
extern const uint32_t lookupTable2[16];

/* Resets the sensor, checks its identification byte and loads the
 * calibration. RESULT_OK, ERROR_NULL_POINTER, ERROR_BUS, ERROR_NO_DEVICE. */
int8_t bme680_init(struct bme680_device *dev);

/* Writes the reset command and waits 10 ms. */
int8_t bme680_soft_reset(struct bme680_device *dev);

/* Reads len consecutive registers from reg into data. */
int8_t bme680_get_regs(uint8_t reg, uint8_t *data, uint16_t len, struct bme680_device *dev);

/* Writes len (1..19) register/value pairs in one bus write.
 * ERROR_BAD_LENGTH for 0 or more than 19. */
int8_t bme680_set_regs(const uint8_t *reg, const uint8_t *data, uint8_t len, struct bme680_device *dev);

/* Compensated temperature in 1/100 degC; leaves calib.fine_temp for the
 * pressure and humidity compensations. Saturates at the int16 range. */
int16_t calc_temperature(int32_t raw_temp, struct bme680_device *dev);

/* Compensated pressure in Pa from the fine_temp of the last temperature
 * compensation. Steps that leave the int32 range saturate; a zero scale
 * term gives 0. */
int32_t calc_pressure(uint32_t raw_pres, const struct bme680_device *dev);

/* Writes the settings selected by the SELECT_* bits in one multi-register
 * write, clamping the record's values; writes heater profile 0 when
 * SELECT_HEATER_PROFILE is given and mode is MODE_FORCED. Leaves the sensor
 * asleep and mode as the caller set it. */
int8_t bme680_set_sensor_settings(uint16_t select, struct bme680_device *dev);

/* Reads the selected settings back into the record. */
int8_t bme680_get_sensor_settings(uint16_t select, struct bme680_device *dev);

/* Brings the sensor through sleep into the power mode held in dev->mode.
 * RESULT_OK, ERROR_NULL_POINTER, ERROR_BUS, ERROR_TIMEOUT. */
int8_t bme680_set_sensor_mode(struct bme680_device *dev);

/* Reads the sensor's power mode into dev->mode. */
int8_t bme680_get_sensor_mode(struct bme680_device *dev);

/* Sets heater_ms to what a total measurement of duration_ms leaves for the
 * heater (modulo 65536). */
void bme680_set_profile_dur(uint16_t duration_ms, struct bme680_device *dev);

/* Total measurement duration in ms for the current heater_ms and
 * oversampling codes (modulo 65536). */
void bme680_get_profile_dur(uint16_t *duration_ms, const struct bme680_device *dev);

/* Polls the field data block, at most ten times, and fills sample with the
 * compensated values. RESULT_OK (new data), WARNING_NO_NEW_DATA,
 * ERROR_BUS, ERROR_NULL_POINTER. */
int8_t bme680_get_sensor_data(struct bme680_sample *sample, struct bme680_device *dev);

#ifdef __cplusplus
}
#endif

#endif /* BME680_BME680_H */
