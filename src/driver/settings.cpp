// Measurement settings: the table of the fields in registers 0x70 to 0x75,
// their write with read-modify-write and clamping, their read-back, and the
// heater profile.

#include <stddef.h>

#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

namespace {

using namespace bme680::regs;
using namespace bme680::internal;

// The settings in registers 0x70 to 0x75, in the order their register
// groups are written. A group is a run of fields sharing a register; it is
// selected by any of its `group` bits, and then clamps all of its fields.
constexpr uint8_t kNoClamp = 0xFF;

struct SettingField {
    uint8_t group;   // selection bits that select the register group
    uint8_t select;  // selection bit that writes this field
    uint8_t reg;
    Field field;
    uint8_t max;     // clamp maximum (minimum 0); kNoClamp changes no byte
    uint8_t offset;  // of the record's byte in bme680_device
};

constexpr uint8_t kMeasGroup = SELECT_TEMP_OS | SELECT_PRES_OS;
constexpr uint8_t kGas1Group = SELECT_GAS_ENABLE | SELECT_PROFILE;

// Offsets in bme680_device of the bytes of its meas and heater records.
constexpr uint8_t in_meas(size_t offset) {
    return static_cast<uint8_t>(offsetof(bme680_device, meas) + offset);
}
constexpr uint8_t in_heater(size_t offset) {
    return static_cast<uint8_t>(offsetof(bme680_device, heater) + offset);
}

constexpr SettingField kSettingFields[] = {
    {SELECT_FILTER, SELECT_FILTER, CONFIG, CONFIG_FILTER, 7, in_meas(offsetof(bme680_meas_config, filter))},
    {SELECT_HEATER_CONTROL, SELECT_HEATER_CONTROL, CTRL_GAS0, Field::in_place(CTRL_GAS0_HEAT_OFF), 8,
     in_heater(offsetof(bme680_heater_config, heater_off))},  // the record holds the bit where it stands
    {kMeasGroup, SELECT_TEMP_OS, CTRL_MEAS, CTRL_MEAS_OSRS_T, 5, in_meas(offsetof(bme680_meas_config, temp_os))},
    {kMeasGroup, SELECT_PRES_OS, CTRL_MEAS, CTRL_MEAS_OSRS_P, kNoClamp,  // pres_os has no bound
     in_meas(offsetof(bme680_meas_config, pres_os))},
    {SELECT_HUM_OS, SELECT_HUM_OS, CTRL_HUM, CTRL_HUM_OSRS_H, 5, in_meas(offsetof(bme680_meas_config, hum_os))},
    {kGas1Group, SELECT_GAS_ENABLE, CTRL_GAS1, CTRL_GAS1_RUN_GAS, 1,
     in_heater(offsetof(bme680_heater_config, gas_enable))},
    {kGas1Group, SELECT_PROFILE, CTRL_GAS1, CTRL_GAS1_NB_CONV, 10, in_heater(offsetof(bme680_heater_config, profile))},
};
constexpr unsigned kSettingFieldCount = sizeof kSettingFields / sizeof kSettingFields[0];
constexpr unsigned kSettingRegisters = 5;
static_assert(offsetof(bme680_device, heater) + sizeof(bme680_heater_config) <= UINT8_MAX, "offsets fit a byte");
static_assert(((SELECT_TEMP_OS | SELECT_PRES_OS | SELECT_HUM_OS | SELECT_FILTER | SELECT_HEATER_CONTROL |
                SELECT_GAS_ENABLE | SELECT_PROFILE) &
               ~0xFF) == 0,
              "the settings' selection bits fit a byte");

const SettingField *next_group(const SettingField *f) {
    const uint8_t reg = f->reg;
    while (f != kSettingFields + kSettingFieldCount && f->reg == reg) {
        ++f;
    }
    return f;
}

// The record's byte of the field (every setting is a uint8_t of the record).
uint8_t *setting(bme680_device *dev, const SettingField &f) {
    return reinterpret_cast<uint8_t *>(dev) + f.offset;
}

// For every selected register group: clamps its fields, then (while every
// step so far succeeded) reads its register and queues the byte with the
// selected fields changed; every other bit stays as read. Returns the
// result after the last step made.
[[gnu::noinline]] int8_t read_setting_groups(uint16_t select, int8_t rslt, uint8_t *reg, uint8_t *val, uint8_t *count,
                                             bme680_device *dev) {
    for (const SettingField *f = kSettingFields; f != kSettingFields + kSettingFieldCount;) {
        const SettingField *const group_end = next_group(f);
        if ((select & f->group) != 0) {
            for (const SettingField *g = f; g != group_end; ++g) {
                // boundary_check with a minimum of 0, which no uint8_t is below.
                uint8_t *const value = setting(dev, *g);
                if (*value > g->max) {
                    *value = g->max;
                    dev->corrections |= CORRECTED_TO_MAX;
                }
            }
            uint8_t byte = 0;
            if (rslt == RESULT_OK) {
                rslt = bme680_get_regs(f->reg, &byte, 1, dev);
            }
            if (rslt == RESULT_OK) {
                for (const SettingField *g = f; g != group_end; ++g) {
                    if ((select & g->select) != 0) {
                        byte = field_update(g->field, byte, *setting(dev, *g));
                    }
                }
                reg[*count] = f->reg;
                val[*count] = byte;
                ++*count;
            }
        }
        f = group_end;
    }
    return rslt;
}

}  // namespace

namespace bme680::internal {

int8_t boundary_check(uint8_t *value, uint8_t min, uint8_t max, bme680_device *dev) {
    if (value == nullptr) {
        return ERROR_NULL_POINTER;
    }
    if (*value < min) {
        *value = min;
        dev->corrections |= CORRECTED_TO_MIN;
    }
    if (*value > max) {
        *value = max;
        dev->corrections |= CORRECTED_TO_MAX;
    }
    return RESULT_OK;
}

int8_t set_gas_config(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : set_gas_config_core(dev);
}

int8_t set_gas_config_core(bme680_device *dev) {
    if (dev->mode != MODE_FORCED) {
        return WARNING_MODE_NOT_FORCED;
    }
    const uint8_t reg[2] = {RES_HEAT0, GAS_WAIT0};
    const uint8_t val[2] = {calc_heater_res(dev->heater.heater_temp, dev), calc_heater_dur(dev->heater.heater_ms)};
    dev->heater.profile = 0;
    return bme680_set_regs(reg, val, 2, dev);
}

// Reads both heater blocks and decodes profile 0 back into degC and ms.
int8_t get_gas_config(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : get_gas_config_core(dev);
}

int8_t get_gas_config_core(bme680_device *dev) {
    uint8_t buf[HEATER_BLOCK_LEN];  // used only once a read filled it
    const int8_t res_rslt = bme680_get_regs(RES_HEAT0, buf, HEATER_BLOCK_LEN, dev);
    if (res_rslt == RESULT_OK) {
        heater_temp_from_code(buf[0], dev, &dev->heater.heater_temp);
    } else if (page_lost(dev)) {
        return res_rslt;  // the page selection failed: the second block would need it too
    }
    const int8_t wait_rslt = bme680_get_regs(GAS_WAIT0, buf, HEATER_BLOCK_LEN, dev);
    if (wait_rslt == RESULT_OK) {
        dev->heater.heater_ms = heater_dur_from_code(buf[0]);
    }
    return res_rslt != RESULT_OK ? res_rslt : wait_rslt;
}

}  // namespace bme680::internal

extern "C" {

int8_t bme680_set_sensor_settings(uint16_t select, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    const uint8_t wanted_mode = dev->mode;
    if ((select & SELECT_HEATER_PROFILE) != 0) {
        rslt = set_gas_config_core(dev);
    }
    dev->mode = MODE_SLEEP;
    if (rslt == RESULT_OK) {
        rslt = bme680_set_sensor_mode(dev);
    }

    uint8_t reg[kSettingRegisters];  // the first `count` entries are filled
    uint8_t val[kSettingRegisters];
    uint8_t count = 0;
    rslt = read_setting_groups(select, rslt, reg, val, &count, dev);

    // A heater profile written alone needs no register write; a selection of
    // nothing at all is refused by the write of zero registers.
    const bool heater_only = count == 0 && (select & SELECT_HEATER_PROFILE) != 0;
    if (rslt == RESULT_OK && !heater_only) {
        rslt = bme680_set_regs(reg, val, count, dev);
    }
    dev->mode = wanted_mode;
    return rslt;
}

int8_t bme680_get_sensor_settings(uint16_t select, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    uint8_t b[CTRL_BLOCK_LEN];  // used only once the read filled it
    rslt = bme680_get_regs(CTRL_BLOCK, b, CTRL_BLOCK_LEN, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if ((select & SELECT_HEATER_PROFILE) != 0) {
        rslt = get_gas_config_core(dev);
    }
    // A selected group decodes every field of its register.
    for (const SettingField &f : kSettingFields) {
        if ((select & f.group) != 0) {
            *setting(dev, f) = field_get(f.field, b[f.reg - CTRL_BLOCK]);
        }
    }
    return rslt;
}

}  // extern "C"
