/* The driver on a Cortex-M4: the harness's five lines against an in-memory
 * register file, then a table of the driver's main paths, a closing
 * "N passed, M failed" line and an exit status that CTest reads. */
#include <stdint.h>

#include "bme680/bme680.h"
#include "register_file.h"
#include "semihosting.h"

static void write_int(long value) {
    char text[24];
    char *p = text + sizeof text;
    /* Negating in unsigned arithmetic also covers the most negative long, where -value would
       overflow. */
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    *--p = '\0';
    *--p = '\n';
    /* Digits are written from the end of the buffer backwards, lowest first; testing after the
       division still prints one digit for zero. */
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    semihosting_write(p);
}

static struct bme680_device dev;
static struct bme680_sample sample;

/* The harness: start-up, two coefficients, two compensated values. */
static int harness(void) {
    rf_power_on();
    dev = rf_device();
    const int8_t started = bme680_init(&dev);
    if (started == RESULT_OK) {
        semihosting_write("CHIP OK\n");
        write_int(dev.calib.temp_c1);
        write_int(dev.calib.temp_c2);
    }
    /* The shifts drop the low four bits of a 24-bit reading: 0x7ab940 becomes the 20-bit 0x7ab94.
       Both values are printed even when start-up failed. */
    write_int(calc_temperature(0x7ab940 >> 4, &dev));
    write_int(calc_pressure(0x4fba90 >> 4, &dev));
    return started == RESULT_OK;
}

/* Leaves dev initialised and the register file powered on, which the next checks in the table
   build on. */
static int startup_traffic(void) {
    rf_power_on();
    dev = rf_device();
    if (bme680_init(&dev) != RESULT_OK || rf.calls != 7) {
        return 0;
    }
    const struct rf_call *c = rf.log;
    /* Seven calls are required, but only the first four are looked at: reset, chip id, then the
       two calibration blocks. */
    return c[0].write && c[0].reg == 0xE0 && c[0].first == 0xB6 && !c[1].write && c[1].reg == 0xD0 &&
           c[2].reg == 0x89 && c[2].len == 25 && c[3].reg == 0xE1 && c[3].len == 16 && rf.waited_ms == 10;
}

static void forced_settings(void) {
    dev.meas.hum_os = 1;  /* x1 */
    dev.meas.temp_os = 2; /* x2 */
    dev.meas.pres_os = 3; /* x4 */
    dev.meas.filter = 2;  /* coefficient 3 */
    dev.heater.heater_off = 0;
    dev.heater.gas_enable = 1;
    dev.heater.profile = 0;
    dev.heater.heater_temp = 320;
    dev.heater.heater_ms = 150;
    dev.mode = MODE_FORCED;
}

static int settings_write(void) {
    forced_settings();
    /* With these settings 0x74 becomes 0x40 | 0x0C = 0x4C, mode bits zero. 0x64 becomes 0x65:
       factor code 1 in the top two bits (0x40) over 37 (0x25), so 148 ms. */
    if (bme680_set_sensor_settings(0xFF, &dev) != RESULT_OK) {
        return 0;
    }
    /* 150 ms: 37 x 4^1 */
    return rf.regs[0x72] == 0x01 && rf.regs[0x74] == ((2 << 5) | (3 << 2)) && rf.regs[0x75] == (2 << 2) &&
           rf.regs[0x71] == 0x10 && rf.regs[0x64] == 0x65 && rf.regs[0x5A] != 0;
}

static int mode_change(void) {
    if (bme680_set_sensor_mode(&dev) != RESULT_OK) {
        return 0;
    }
    uint16_t wait = 0;
    bme680_get_profile_dur(&wait, &dev);
    /* Only adds to rf.waited_ms: the register file finished the measurement when the mode was
       written. */
    dev.delay_ms(wait);
    return (rf.regs[0x1D] & 0x80) != 0 && (rf.regs[0x74] & 0x03) == 0 && wait == 167;
}

static int readout_figures(void) {
    if (bme680_get_sensor_data(&sample, &dev) != RESULT_OK) {
        return 0;
    }
    /* Figures are compared as exact integers and the status by equality, so an extra flag fails
       the check as a missing one does. */
    return sample.temperature == 2667 && sample.pressure == 101179 && sample.humidity == 49637 &&
           sample.gas_resistance == 24527 && sample.status == (STATUS_NEW_DATA | STATUS_GAS_VALID | STATUS_HEAT_STABLE);
}

static int failed_bus_call(void) {
    uint8_t id = 0;
    /* Restarting the count makes index 0 the next bus call. */
    rf_clear_log();
    rf.fail_call = 0;
    const int8_t rslt = bme680_get_regs(0xD0, &id, 1, &dev);
    rf.fail_call = -1;
    /* id keeps its 0 because a failed read copies nothing. */
    return rslt == ERROR_BUS && dev.bus_result == -2 && id == 0;
}

static int wrong_chip(void) {
    rf_power_on();
    /* Must follow rf_power_on, which writes 0x61 here; a soft reset leaves this register alone. */
    rf.regs[0xD0] = 0x60;
    dev = rf_device();
    return bme680_init(&dev) == ERROR_NO_DEVICE && dev.chip_id == 0x60;
}

struct check {
    const char *name;
    int (*run)(void);
};

int main(void) {
    const int harness_ok = harness();
    /* The order matters: settings, mode change and readout each use the dev and registers left by
       the check before. */
    static const struct check checks[] = {
        {"start-up traffic", startup_traffic}, {"settings write", settings_write},   {"mode change", mode_change},
        {"readout figures", readout_figures},  {"failed bus call", failed_bus_call}, {"wrong chip", wrong_chip},
    };
    unsigned passed = 0;
    /* The harness counts only when it fails, so a full success reads "6 passed, 0 failed". */
    unsigned failed = harness_ok ? 0 : 1;
    for (unsigned i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        if (checks[i].run()) {
            ++passed;
        } else {
            ++failed;
            semihosting_write("FAILED: ");
            semihosting_write(checks[i].name);
            semihosting_write("\n");
        }
    }
    /* Two counts of up to ten digits, 17 characters of words and the terminator need 38 bytes. */
    char line[48];
    char *p = line;
    const unsigned counts[2] = {passed, failed};
    const char *const words[2] = {" passed, ", " failed\n"};
    for (unsigned k = 0; k < 2; ++k) {
        char digits[12];
        unsigned n = 0;
        unsigned v = counts[k];
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n != 0) {
            *p++ = digits[--n];
        }
        for (const char *w = words[k]; *w != '\0'; ++w) {
            *p++ = *w;
        }
    }
    *p = '\0';
    semihosting_write(line);
    return failed == 0 ? 0 : 1;
}
