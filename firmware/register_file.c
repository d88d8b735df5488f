/*
 * Plays the sensor's side of the driver's bus calls, with its state in the one global rf. Reads
 * and writes first pass through logged, which counts the call and decides whether it fails;
 * written bytes then go through store, where reset and forced mode take effect. rf_power_on has to
 * run before the driver's start-up, since it fills in the chip id and calibration.
 */
#include "register_file.h"

#include "bme680/sim/harness_blocks.h"

struct register_file rf;

static const uint8_t calib1[BME680_HARNESS_CALIB1_LEN] = BME680_HARNESS_CALIB1;
static const uint8_t calib2[BME680_HARNESS_CALIB2_LEN] = BME680_HARNESS_CALIB2;
static const uint8_t field[BME680_HARNESS_FIELD_LEN] = BME680_HARNESS_FIELD;

enum {
    REG_FIELD = 0x1D,
    REG_CTRL_GAS1 = 0x71,
    REG_CTRL_MEAS = 0x74,
    REG_CHIP_ID = 0xD0,
    REG_RESET = 0xE0,
    RESET_CMD = 0xB6,
    MODE_MASK = 0x03,
    NEW_DATA = 0x80,
};

static void clear_controls(void) {
    for (unsigned r = 0x50; r <= 0x75; ++r) {
        rf.regs[r] = 0;
    }
}

void rf_power_on(void) {
    for (unsigned r = 0; r < 256; ++r) {
        rf.regs[r] = 0;
    }
    rf.regs[REG_CHIP_ID] = 0x61;
    for (unsigned i = 0; i < sizeof calib1; ++i) {
        rf.regs[0x89 + i] = calib1[i];
    }
    for (unsigned i = 0; i < sizeof calib2; ++i) {
        rf.regs[0xE1 + i] = calib2[i];
    }
    rf.fail_call = -1;
    rf.waited_ms = 0;
    rf_clear_log();
}

/* Only the count is reset: entries at or past rf.calls are stale. */
void rf_clear_log(void) {
    rf.calls = 0;
}

static int8_t logged(uint8_t write, uint8_t reg, uint16_t len, uint8_t first) {
    if (rf.calls < RF_LOG_MAX) {
        struct rf_call *c = &rf.log[rf.calls];
        c->write = write;
        c->reg = reg;
        c->len = len;
        c->first = first;
    }
    /* Compared before the increment, so fail_call 0 fails the first call; calls past RF_LOG_MAX
       still count. */
    return (int)rf.calls++ == rf.fail_call ? -2 : 0;
}

/* A forced measurement finishes at once: the harness reading with the
 * new-data bit and the profile index, then the sensor is asleep again. */
static void store(uint8_t reg, uint8_t value) {
    if (reg == REG_RESET) {
        if (value == RESET_CMD) {
            clear_controls();
        }
        return;
    }
    if (reg >= REG_FIELD && reg < REG_FIELD + sizeof field) {
        return; /* read-only */
    }
    rf.regs[reg] = value;
    if (reg == REG_CTRL_MEAS && (value & MODE_MASK) == 1) {
        for (unsigned i = 0; i < sizeof field; ++i) {
            rf.regs[REG_FIELD + i] = field[i];
        }
        /* Has to follow the copy, which would overwrite it. With 0x10 in the gas register the byte
           becomes 0x80. */
        rf.regs[REG_FIELD] = (uint8_t)(NEW_DATA | (rf.regs[REG_CTRL_GAS1] & 0x0F));
        rf.regs[REG_CTRL_MEAS] = (uint8_t)(value & ~MODE_MASK);
    }
}

static int8_t rf_read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    (void)bus_address;
    const int8_t status = logged(0, reg, len, 0);
    if (status == 0) {
        for (uint16_t i = 0; i < len; ++i) {
            /* The cast wraps the address at 256, keeping the index inside regs. */
            data[i] = rf.regs[(uint8_t)(reg + i)];
        }
    }
    return status;
}

static int8_t rf_write(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    (void)bus_address;
    const int8_t status = logged(1, reg, len, len > 0 ? data[0] : 0);
    if (status != 0 || len == 0) {
        return status;
    }
    /* The first register comes from reg, later ones as register and value pairs: {v0, r1, v1} has
       len 3. A lone trailing byte is ignored. */
    store(reg, data[0]);
    for (uint16_t i = 1; i + 1 < len; i += 2) {
        store(data[i], data[i + 1]);
    }
    return 0;
}

static void rf_delay(uint32_t ms) {
    rf.waited_ms += ms;
}

struct bme680_device rf_device(void) {
    struct bme680_device dev = {0};
    dev.bus_address = 0x76;
    dev.bus_kind = BUS_I2C;
    dev.bus_read = rf_read;
    dev.bus_write = rf_write;
    dev.delay_ms = rf_delay;
    return dev;
}
