// Power mode, profile durations and the readout.

#include "arith.hpp"
#include "bme680/bme680.h"
#include "compensate.hpp"
#include "internal.hpp"
#include "regs.hpp"

namespace bme680::internal {
namespace {

using namespace regs;

// The readout's tries, for a record and a sample already checked.
int8_t read_field_data(bme680_sample *sample, bme680_device *dev) {
    // The block's page once for every try: a failed read ends the readout,
    // so nothing between the tries can change it.
    const int8_t page = select_page(FIELD_DATA, dev);
    if (page != RESULT_OK) {
        return page;
    }
    uint8_t b[FIELD_DATA_LEN];  // used only once a read filled it
    for (uint8_t tries = kReadoutTries; tries != 0; --tries) {
        const int8_t read = read_on_page(FIELD_DATA, b, FIELD_DATA_LEN, dev);
        if (read != RESULT_OK) {
            return read;  // a failed read's bytes are never taken for a sample
        }
        const auto at = [&b](unsigned reg) { return b[reg - FIELD_DATA]; };
        // The 20-bit readings: msb, lsb, then the xlsb's high nibble.
        const auto raw20 = [&b](unsigned msb) {
            const uint8_t *r = &b[msb - FIELD_DATA];
            return static_cast<uint32_t>(r[0]) << 12 | static_cast<uint32_t>(r[1]) << 4 |
                   field_get_top(XLSB_VALUE, r[2]);
        };
        const auto status =
            static_cast<uint8_t>((at(FIELD_DATA) & FIELD0_NEW_DATA.mask) |
                                 (at(GAS_R_LSB) & (GAS_R_LSB_GAS_VALID.mask | GAS_R_LSB_HEAT_STABLE.mask)));
        sample->status = status;
        sample->gas_profile = field_get(FIELD0_GAS_PROFILE, at(FIELD_DATA));
        sample->sequence = at(SEQUENCE);
        if ((status & STATUS_NEW_DATA) != 0) {
            const readout::Readings r{
                .temp = raw20(TEMP_MSB),
                .pres = raw20(PRESS_MSB),
                .hum = arith::u16(at(HUM_MSB + 1), at(HUM_MSB)),
                .gas = static_cast<uint16_t>(at(GAS_R_MSB) << 2 | field_get_top(GAS_R_LSB_VALUE, at(GAS_R_LSB))),
                .range = field_get(GAS_R_LSB_RANGE, at(GAS_R_LSB)),
            };
            readout::compensate_into(sample, r, dev);
            return RESULT_OK;
        }
        dev->delay_ms(kWaitMs);
    }
    return WARNING_NO_NEW_DATA;
}

}  // namespace

int8_t start_forced(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    const auto ctrl =
        static_cast<uint8_t>(field_prep(CTRL_MEAS_OSRS_T, dev->meas.temp_os) |
                             field_prep(CTRL_MEAS_OSRS_P, dev->meas.pres_os) | field_prep(CTRL_MEAS_MODE, MODE_FORCED));
    return write_reg_core(CTRL_MEAS, ctrl, dev);
}

}  // namespace bme680::internal

extern "C" {

using namespace bme680::internal;
using namespace bme680::regs;

int8_t bme680_set_sensor_mode(bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    uint8_t reg = 0;
    uint8_t mode_bits = 0;  // of the last successful read
    uint16_t sleep_requests = 0;
    uint8_t failed_reads = 0;
    do {
        rslt = bme680_get_regs(CTRL_MEAS, &reg, 1, dev);
        if (rslt != RESULT_OK) {
            // A failing first read ends here; later ones are retried at once,
            // but not for ever.
            if (mode_bits == 0 || ++failed_reads == kMaxFailedModeReads) {
                return rslt;
            }
            continue;
        }
        failed_reads = 0;
        mode_bits = field_get(CTRL_MEAS_MODE, reg);
        if (mode_bits != 0) {
            if (sleep_requests == kMaxSleepRequests) {
                return ERROR_TIMEOUT;
            }
            ++sleep_requests;
            reg = field_update(CTRL_MEAS_MODE, reg, MODE_SLEEP);
            // A failed sleep write is judged by the next read.
            (void)write_reg_core(CTRL_MEAS, reg, dev);
            dev->delay_ms(kWaitMs);
        }
    } while (mode_bits != 0);

    if (dev->mode != MODE_SLEEP) {
        reg = field_update(CTRL_MEAS_MODE, reg, dev->mode);
        rslt = write_reg_core(CTRL_MEAS, reg, dev);
    }
    return rslt;
}

int8_t bme680_get_sensor_mode(bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    uint8_t reg = 0;
    rslt = bme680_get_regs(CTRL_MEAS, &reg, 1, dev);
    if (rslt == RESULT_OK) {
        dev->mode = field_get(CTRL_MEAS_MODE, reg);
    }
    return rslt;
}

void bme680_set_profile_dur(uint16_t duration_ms, bme680_device *dev) {
    dev->heater.heater_ms = static_cast<uint16_t>(duration_ms - conversion_time_ms(dev));
}

void bme680_get_profile_dur(uint16_t *duration_ms, const bme680_device *dev) {
    if (duration_ms != nullptr) {
        *duration_ms = static_cast<uint16_t>(dev->heater.heater_ms + conversion_time_ms(dev));
    }
}

int8_t bme680_get_sensor_data(bme680_sample *sample, bme680_device *dev) {
    if (sample == nullptr || null_ptr_check(dev) != RESULT_OK) {
        return ERROR_NULL_POINTER;
    }
    const int8_t rslt = read_field_data(sample, dev);
    if (rslt == RESULT_OK) {
        dev->new_data = 1;
    }
    return rslt;
}

}  // extern "C"
