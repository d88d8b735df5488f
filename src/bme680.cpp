// BME680 driver unit: register access, start-up, compensation and
// measurement control. No heap, no exceptions, no floating point and no
// state outside the caller's device record.

#include "bme680/bme680.h"

#include <stdint.h>

#include "bme680_internal.hpp"
#include "bme680_regs.hpp"

// The record layout is shared with C callers: keep the widths fixed.
static_assert(sizeof(bme680_bus_kind) == 4, "bus_kind is held in 32 bits");
static_assert(sizeof(bme680_bus_fn) == sizeof(void (*)()), "callbacks are plain function pointers");
static_assert(sizeof(bme680_meas_config) == 4, "four 8-bit codes");
static_assert(sizeof(bme680_sample::temperature) == 2 && sizeof(bme680_sample::pressure) == 4 &&
                  sizeof(bme680_sample::humidity) == 4 && sizeof(bme680_sample::gas_resistance) == 4,
              "sample widths");
static_assert(sizeof(bme680_calibration::fine_temp) == 4 && sizeof(bme680_calibration::temp_c1) == 2 &&
                  sizeof(bme680_calibration::pres_c10) == 1,
              "calibration widths");
static_assert(sizeof(bme680_heater_config::heater_temp) == 2 && sizeof(bme680_heater_config::heater_ms) == 2,
              "heater widths");
static_assert(sizeof(bme680_device::bus_result) == 1 && sizeof(bme680_device::ambient_temp) == 1, "device widths");

extern "C" {

const uint32_t lookupTable1[16] = {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u, 2126008810u,
                                   2147483647u, 2130303777u, 2147483647u, 2147483647u, 2143188679u, 2136746228u,
                                   2147483647u, 2126008810u, 2147483647u, 2147483647u};

const uint32_t lookupTable2[16] = {4096000000u, 2048000000u, 1024000000u, 512000000u, 255744255u, 127110228u,
                                   64000000u,   32258064u,   16016016u,   8000000u,   4000000u,   2000000u,
                                   1000000u,    500000u,     250000u,     125000u};

}  // extern "C"

namespace {

using namespace bme680::regs;
using namespace bme680::internal;

constexpr uint8_t kMaxWriteRegs = 19;

// --- arithmetic helpers ---------------------------------------------------

constexpr int32_t sat32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

constexpr int16_t sat16(int64_t v) {
    return v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : static_cast<int16_t>(v);
}

// 32-bit steps of the pressure and humidity compensations, saturated where
// the exact value leaves the range: inside the domain where every step fits
// they give the plain 32-bit result, outside it they cannot wrap.
inline int32_t mul32(int32_t a, int32_t b) {
    int32_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        return (a < 0) != (b < 0) ? INT32_MIN : INT32_MAX;
    }
    return r;
}

inline int32_t add32(int32_t a, int32_t b) {
    int32_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return a < 0 ? INT32_MIN : INT32_MAX;
    }
    return r;
}

constexpr uint16_t u16(uint8_t lsb, uint8_t msb) {
    return static_cast<uint16_t>(msb << 8 | lsb);
}

// Two's complement value of the low `bits` bits of v.
constexpr int8_t sign_extend(uint8_t v, unsigned bits) {
    const int sign = 1 << (bits - 1);
    return static_cast<int8_t>((v ^ sign) - sign);
}

// --- bus helpers ----------------------------------------------------------

bool is_spi(const bme680_device *dev) {
    return dev->bus_kind == BUS_SPI;
}

// Records the callback's status and maps it to a result code.
int8_t bus_status(bme680_device *dev, int8_t status) {
    dev->bus_result = status;
    return status == 0 ? RESULT_OK : ERROR_BUS;
}

uint8_t page_of(uint8_t reg) {
    return (reg & SPI_READ) != 0 ? SPI_PAGE_HIGH_REGS : SPI_PAGE_LOW_REGS;
}

// The settings in registers 0x70 to 0x75, in the order their register
// groups are written. A group is a run of fields sharing a register; it is
// selected by any of its `group` bits, and then clamps all of its fields.
enum SettingId : uint8_t { kFilter, kHeaterOff, kTempOs, kPresOs, kHumOs, kGasEnable, kProfile };

constexpr uint8_t kNoClamp = 0xFF;

struct SettingField {
    uint16_t group;   // selection bits that select the register group
    uint16_t select;  // selection bit that writes this field
    uint8_t reg;
    Field field;
    uint8_t max;  // clamp maximum (minimum 0), or kNoClamp
    SettingId id;
};

constexpr uint16_t kMeasGroup = SELECT_TEMP_OS | SELECT_PRES_OS;
constexpr uint16_t kGas1Group = SELECT_GAS_ENABLE | SELECT_PROFILE;

constexpr SettingField kSettingFields[] = {
    {SELECT_FILTER, SELECT_FILTER, CONFIG, CONFIG_FILTER, 7, kFilter},
    {SELECT_HEATER_CONTROL, SELECT_HEATER_CONTROL, CTRL_GAS0, CTRL_GAS0_HEAT_OFF, 8, kHeaterOff},
    {kMeasGroup, SELECT_TEMP_OS, CTRL_MEAS, CTRL_MEAS_OSRS_T, 5, kTempOs},
    {kMeasGroup, SELECT_PRES_OS, CTRL_MEAS, CTRL_MEAS_OSRS_P, kNoClamp, kPresOs},  // pres_os has no bound
    {SELECT_HUM_OS, SELECT_HUM_OS, CTRL_HUM, CTRL_HUM_OSRS_H, 5, kHumOs},
    {kGas1Group, SELECT_GAS_ENABLE, CTRL_GAS1, CTRL_GAS1_RUN_GAS, 1, kGasEnable},
    {kGas1Group, SELECT_PROFILE, CTRL_GAS1, CTRL_GAS1_NB_CONV, 10, kProfile},
};
constexpr unsigned kSettingFieldCount = sizeof kSettingFields / sizeof kSettingFields[0];
constexpr unsigned kSettingRegisters = 5;

const SettingField *next_group(const SettingField *f) {
    const uint8_t reg = f->reg;
    while (f != kSettingFields + kSettingFieldCount && f->reg == reg) {
        ++f;
    }
    return f;
}

uint8_t *setting(bme680_device *dev, SettingId id) {
    switch (id) {
        case kFilter:
            return &dev->meas.filter;
        case kHeaterOff:
            return &dev->heater.heater_off;
        case kTempOs:
            return &dev->meas.temp_os;
        case kPresOs:
            return &dev->meas.pres_os;
        case kHumOs:
            return &dev->meas.hum_os;
        case kGasEnable:
            return &dev->heater.gas_enable;
        case kProfile:
            break;
    }
    return &dev->heater.profile;
}

// One register written: the same traffic as bme680_set_regs with one
// register, without its pair buffer on the stack of the callers.
int8_t write_reg(uint8_t reg, uint8_t value, bme680_device *dev) {
    int8_t rslt = bme680::internal::null_ptr_check(dev);
    if (rslt == RESULT_OK && is_spi(dev)) {
        rslt = bme680::internal::set_mem_page(reg, dev);
        reg &= SPI_ADDR_MASK;
    }
    if (rslt != RESULT_OK) {
        return rslt;
    }
    return bus_status(dev, dev->bus_write(dev->bus_address, reg, &value, 1));
}

// The multi-register write itself: the first register as the register
// argument, then its value and address/value pairs for the others (2n - 1
// bytes). Kept apart so that only this frame holds the pair buffer.
[[gnu::noinline]] int8_t write_pairs(const uint8_t *reg, const uint8_t *data, uint8_t len, bme680_device *dev) {
    uint8_t pairs[2 * kMaxWriteRegs] = {};
    const uint8_t addr_mask = is_spi(dev) ? SPI_ADDR_MASK : 0xFF;  // four-wire: bit 7 clear to write
    uint8_t *out = pairs;
    for (uint8_t i = 0; i < len; ++i) {
        *out++ = reg[i] & addr_mask;
        *out++ = data[i];
    }
    return bus_status(dev, dev->bus_write(dev->bus_address, pairs[0], &pairs[1], static_cast<uint16_t>(2 * len - 1)));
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
                if (g->max != kNoClamp) {
                    bme680::internal::boundary_check(setting(dev, g->id), 0, g->max, dev);
                }
            }
            uint8_t byte = 0;
            if (rslt == RESULT_OK) {
                rslt = bme680_get_regs(f->reg, &byte, 1, dev);
            }
            if (rslt == RESULT_OK) {
                for (const SettingField *g = f; g != group_end; ++g) {
                    if ((select & g->select) != 0) {
                        byte = field_update(g->field, byte, *setting(dev, g->id));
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

int8_t null_ptr_check(const bme680_device *dev) {
    if (dev == nullptr || dev->bus_read == nullptr || dev->bus_write == nullptr || dev->delay_ms == nullptr) {
        return ERROR_NULL_POINTER;
    }
    return RESULT_OK;
}

int8_t set_mem_page(uint8_t reg, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    const uint8_t wanted = page_of(reg);
    if (wanted == dev->spi_page) {
        return RESULT_OK;
    }
    dev->spi_page = wanted;
    uint8_t page_reg = 0;
    rslt = bus_status(dev, dev->bus_read(dev->bus_address, MEM_PAGE | SPI_READ, &page_reg, 1));
    if (rslt == RESULT_OK) {
        page_reg = field_update(MEM_PAGE_VALUE, page_reg, wanted);
        rslt = bus_status(dev, dev->bus_write(dev->bus_address, MEM_PAGE, &page_reg, 1));
    }
    if (rslt != RESULT_OK) {
        // The sensor may or may not have switched: make the next access try again.
        dev->spi_page = BME680_SPI_PAGE_UNKNOWN;
    }
    return rslt;
}

int8_t get_mem_page(bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    uint8_t page_reg = 0;
    rslt = bus_status(dev, dev->bus_read(dev->bus_address, MEM_PAGE | SPI_READ, &page_reg, 1));
    if (rslt == RESULT_OK) {
        dev->spi_page = static_cast<uint8_t>(page_reg & MEM_PAGE_VALUE.mask);
    }
    return rslt;
}

int8_t get_calib_data(bme680_device *dev) {
    uint8_t b[CALIB1_LEN + CALIB2_LEN] = {};
    int8_t rslt = null_ptr_check(dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CALIB1, b, CALIB1_LEN, dev);
    }
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CALIB2, &b[CALIB1_LEN], CALIB2_LEN, dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;  // the calibration is only ever taken from complete reads
    }

    // b[n] holds register 0x89 + n below 25, register 0xE1 + (n - 25) above.
    bme680_calibration &c = dev->calib;
    c.temp_c1 = u16(b[33], b[34]);
    c.temp_c2 = static_cast<int16_t>(u16(b[1], b[2]));
    c.temp_c3 = static_cast<int8_t>(b[3]);
    c.pres_c1 = u16(b[5], b[6]);
    c.pres_c2 = static_cast<int16_t>(u16(b[7], b[8]));
    c.pres_c3 = static_cast<int8_t>(b[9]);
    c.pres_c4 = static_cast<int16_t>(u16(b[11], b[12]));
    c.pres_c5 = static_cast<int16_t>(u16(b[13], b[14]));
    c.pres_c6 = static_cast<int8_t>(b[16]);  // 0x99 and 0x98: not in register order
    c.pres_c7 = static_cast<int8_t>(b[15]);
    c.pres_c8 = static_cast<int16_t>(u16(b[19], b[20]));
    c.pres_c9 = static_cast<int16_t>(u16(b[21], b[22]));
    c.pres_c10 = b[23];
    // 0xE2 is shared: its low nibble ends hum_c1, its high nibble hum_c2.
    c.hum_c1 = static_cast<uint16_t>(b[27] * 16 + (b[26] & 0x0F));
    c.hum_c2 = static_cast<uint16_t>(b[25] * 16 + (b[26] >> 4));
    c.hum_c3 = static_cast<int8_t>(b[28]);
    c.hum_c4 = static_cast<int8_t>(b[29]);
    c.hum_c5 = static_cast<int8_t>(b[30]);
    c.hum_c6 = b[31];
    c.hum_c7 = static_cast<int8_t>(b[32]);
    c.gas_c1 = static_cast<int8_t>(b[37]);
    c.gas_c2 = static_cast<int16_t>(u16(b[35], b[36]));
    c.gas_c3 = static_cast<int8_t>(b[38]);

    uint8_t reg = 0;
    rslt = bme680_get_regs(HEAT_RANGE, &reg, 1, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    c.heat_range = field_get(HEAT_RANGE_VALUE, reg);
    rslt = bme680_get_regs(HEAT_VALUE, &reg, 1, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    c.heat_value = static_cast<int8_t>(reg);
    rslt = bme680_get_regs(RANGE_ERROR, &reg, 1, dev);
    if (rslt == RESULT_OK) {
        c.range_error = sign_extend(field_get(RANGE_ERROR_VALUE, reg), 4);
    }
    return rslt;
}

// Relative humidity in 1/1000 %RH, clamped to 0..100000, from the fine_temp
// of the last temperature compensation. Each 32-bit step saturates (see
// mul32): for the sensor's own calibration and readings the result is the
// plain 32-bit one, elsewhere it clamps instead of wrapping.
uint32_t calc_humidity(uint16_t raw_hum, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t t = add32(mul32(c.fine_temp, 5), 128) / 256;
    const int32_t x = add32(raw_hum - c.hum_c1 * 16, -(mul32(t, c.hum_c3) / 200));
    const int32_t u = mul32(t, c.hum_c4) / 100;
    const int32_t v = mul32(t, c.hum_c5) / 100;
    const int32_t w = mul32(t, v) / 6400;
    const int32_t y = mul32(c.hum_c2, add32(add32(u, w), 16384)) / 1024;
    const int32_t z = mul32(x, y);
    const int32_t wt = add32(c.hum_c6 * 128, mul32(t, c.hum_c7) / 100) / 16;
    const int32_t zs = z / 16384;
    const int32_t r = mul32(zs, zs) / 1024;
    const int32_t vr = mul32(wt, r) / 2;
    const int32_t h = mul32(add32(z, vr) / 1024, 1000) / 4096;
    if (h > 100000) {
        return 100000;
    }
    return h < 0 ? 0u : static_cast<uint32_t>(h);
}

// Gas resistance in ohm. The gas range is a 4-bit field: larger values are
// taken modulo 16, so the tables are never indexed past their end.
uint32_t calc_gas_resistance(uint16_t raw_gas, uint8_t gas_range, const bme680_device *dev) {
    const uint8_t range = gas_range & GAS_R_LSB_RANGE.mask;
    const int64_t a = ((1340 + 5 * static_cast<int64_t>(dev->calib.range_error)) * lookupTable1[range]) / 65536;
    const int64_t b = (static_cast<int64_t>(raw_gas) - 512) * 32768 + a;  // > 0 for every input
    const int64_t c = (static_cast<int64_t>(lookupTable2[range]) * a) / 512;
    return static_cast<uint32_t>((c + b / 2) / b);
}

// Heater resistance code for a target of 200..400 degC (clamped).
uint8_t calc_heater_res(uint16_t target_c, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t target = target_c <= 199 ? 200 : target_c > 400 ? 400 : target_c;
    const int32_t a = ((dev->ambient_temp * c.gas_c3) / 1000) * 256;
    const int32_t b = ((c.gas_c2 + 154009) * target * 5) / 100;
    const int32_t cc = (b + 3276800) / 10;
    const int32_t d = (c.gas_c1 + 784) * cc;
    const int32_t e = d / 2 + a;
    const int32_t f = e / (c.heat_range + 4);
    const int32_t g = c.heat_value * 131 + 65536;
    const int32_t h = (f / g - 250) * 34;
    return static_cast<uint8_t>((h + 50) / 100);  // low 8 bits of the quotient
}

// Gas wait code: bits 0-5 a value m, bits 6-7 a factor f, duration m * 4^f.
uint8_t calc_heater_dur(uint16_t duration_ms) {
    if (duration_ms >= 0xFC0) {
        return 0xFF;
    }
    uint8_t factor = 0;
    while (duration_ms > 63) {
        duration_ms = static_cast<uint16_t>(duration_ms >> 2);
        ++factor;
    }
    return static_cast<uint8_t>(field_prep(GAS_WAIT_FACTOR, factor) | duration_ms);
}

uint16_t heater_dur_from_code(uint8_t code) {
    return static_cast<uint16_t>(field_get(GAS_WAIT_VALUE, code) << (2 * field_get(GAS_WAIT_FACTOR, code)));
}

// The lowest target in 200..400 degC that encodes to code; false if none.
bool heater_temp_from_code(uint8_t code, const bme680_device *dev, uint16_t *target_c) {
    for (uint16_t t = 200; t <= 400; ++t) {
        if (calc_heater_res(t, dev) == code) {
            *target_c = t;
            return true;
        }
    }
    return false;
}

int8_t set_gas_config(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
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
    uint8_t buf[HEATER_BLOCK_LEN] = {};
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (is_spi(dev)) {
        rslt = set_mem_page(RES_HEAT0, dev);
        if (rslt != RESULT_OK) {
            return rslt;
        }
    }
    const int8_t res_rslt = bme680_get_regs(RES_HEAT0, buf, HEATER_BLOCK_LEN, dev);
    if (res_rslt == RESULT_OK) {
        heater_temp_from_code(buf[0], dev, &dev->heater.heater_temp);
    }
    const int8_t wait_rslt = bme680_get_regs(GAS_WAIT0, buf, HEATER_BLOCK_LEN, dev);
    if (wait_rslt == RESULT_OK) {
        dev->heater.heater_ms = heater_dur_from_code(buf[0]);
    }
    return res_rslt != RESULT_OK ? res_rslt : wait_rslt;
}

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

// Conversion time in ms of temperature, pressure and humidity for the
// oversampling codes as stored.
uint16_t conversion_time_ms(const bme680_device *dev) {
    const bme680_meas_config &m = dev->meas;
    uint32_t t = (static_cast<uint32_t>(m.hum_os) + m.temp_os + m.pres_os) * 1963u;
    t += 1908u + 2385u + 500u;
    return static_cast<uint16_t>(t / 1000u + 1u);
}

int8_t read_field_data(bme680_sample *sample, bme680_device *dev) {
    uint8_t b[FIELD_DATA_LEN] = {};
    const int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    for (uint8_t tries = kReadoutTries; tries != 0; --tries) {
        const int8_t read = bme680_get_regs(FIELD_DATA, b, FIELD_DATA_LEN, dev);
        if (read != RESULT_OK) {
            return read;  // a failed read's bytes are never taken for a sample
        }
        sample->status = static_cast<uint8_t>((b[0] & FIELD0_NEW_DATA.mask) | (b[14] & GAS_R_LSB_GAS_VALID.mask) |
                                              (b[14] & GAS_R_LSB_HEAT_STABLE.mask));
        sample->gas_profile = field_get(FIELD0_GAS_PROFILE, b[0]);
        sample->sequence = b[1];
        if ((sample->status & STATUS_NEW_DATA) != 0) {
            const uint32_t raw_pres = static_cast<uint32_t>(b[2]) << 12 | static_cast<uint32_t>(b[3]) << 4 | b[4] >> 4;
            const uint32_t raw_temp = static_cast<uint32_t>(b[5]) << 12 | static_cast<uint32_t>(b[6]) << 4 | b[7] >> 4;
            const uint16_t raw_hum = u16(b[9], b[8]);
            const uint16_t raw_gas = static_cast<uint16_t>(b[13] << 2 | field_get(GAS_R_LSB_VALUE, b[14]));
            sample->temperature = calc_temperature(static_cast<int32_t>(raw_temp), dev);
            const int32_t pressure = calc_pressure(raw_pres, dev);
            sample->pressure = pressure < 0 ? 0u : static_cast<uint32_t>(pressure);
            sample->humidity = calc_humidity(raw_hum, dev);
            sample->gas_resistance = calc_gas_resistance(raw_gas, field_get(GAS_R_LSB_RANGE, b[14]), dev);
            return RESULT_OK;
        }
        dev->delay_ms(kWaitMs);
    }
    return WARNING_NO_NEW_DATA;
}

}  // namespace bme680::internal

extern "C" {

int8_t bme680_get_regs(uint8_t reg, uint8_t *data, uint16_t len, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (data == nullptr) {
        return ERROR_NULL_POINTER;
    }
    if (is_spi(dev)) {
        rslt = set_mem_page(reg, dev);
        if (rslt != RESULT_OK) {
            return rslt;  // no read from a page that may be the wrong one
        }
        reg |= SPI_READ;
    }
    return bus_status(dev, dev->bus_read(dev->bus_address, reg, data, len));
}

int8_t bme680_set_regs(const uint8_t *reg, const uint8_t *data, uint8_t len, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (reg == nullptr || data == nullptr) {
        return ERROR_NULL_POINTER;
    }
    if (len == 0 || len > kMaxWriteRegs) {
        return ERROR_BAD_LENGTH;
    }
    if (is_spi(dev)) {
        // One four-wire write reaches one page only: a write that mixes pages
        // would land in the wrong registers.
        for (uint8_t i = 1; i < len; ++i) {
            if (page_of(reg[i]) != page_of(reg[0])) {
                return ERROR_BAD_LENGTH;
            }
        }
        rslt = set_mem_page(reg[0], dev);
        if (rslt != RESULT_OK) {
            return rslt;
        }
    }
    return write_pairs(reg, data, len, dev);
}

int8_t bme680_soft_reset(bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (is_spi(dev)) {
        rslt = get_mem_page(dev);
        if (rslt != RESULT_OK) {
            return rslt;
        }
    }
    rslt = write_reg(RESET, RESET_CMD, dev);
    dev->delay_ms(kWaitMs);
    if (rslt == RESULT_OK && is_spi(dev)) {
        rslt = get_mem_page(dev);  // the reset may have changed the page
    }
    return rslt;
}

int8_t bme680_init(bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt == RESULT_OK) {
        rslt = bme680_soft_reset(dev);
    }
    uint8_t chip_id = 0;
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(CHIP_ID, &chip_id, 1, dev);
    }
    if (rslt != RESULT_OK) {
        return rslt;
    }
    dev->chip_id = chip_id;
    return chip_id == BME680_CHIP_ID ? get_calib_data(dev) : static_cast<int8_t>(ERROR_NO_DEVICE);
}

int16_t calc_temperature(int32_t raw_temp, bme680_device *dev) {
    bme680_calibration &c = dev->calib;
    // Exact in 64 bits for every input; only the stored results saturate.
    const int64_t x = raw_temp / 8 - static_cast<int32_t>(c.temp_c1) * 2;
    const int64_t a = (x * c.temp_c2) / 2048;
    const int64_t h = x / 2;
    int64_t b = (h * h) / 4096;
    b = (b * (int64_t{c.temp_c3} * 16)) / 16384;
    c.fine_temp = sat32(a + b);
    return sat16((static_cast<int64_t>(c.fine_temp) * 5 + 128) / 256);
}

int32_t calc_pressure(uint32_t raw_pres, const bme680_device *dev) {
    const bme680_calibration &c = dev->calib;
    const int32_t t = add32(c.fine_temp / 2, -64000);
    const int32_t q = t / 4;
    const int32_t s = mul32(q, q);
    int32_t o = s / 2048;
    o = mul32(o, c.pres_c6) / 4;
    o = add32(o, mul32(mul32(t, c.pres_c5), 2));
    o = add32(o / 4, mul32(c.pres_c4, 65536));
    int32_t k = s / 8192;
    k = add32(mul32(k, c.pres_c3 * 32) / 8, mul32(c.pres_c2, k) / 2);
    k = k / 262144;
    k = mul32(add32(32768, k), c.pres_c1) / 32768;  // the scale term
    if (k == 0) {
        return 0;  // no pressure can be derived from this calibration
    }
    int32_t p = static_cast<int32_t>(1048576u - raw_pres);
    p = mul32(add32(p, -(o / 4096)), 3125);
    p = mul32(k == -1 ? sat32(-static_cast<int64_t>(p)) : p / k, 2);
    int32_t pa = mul32(p / 8, p / 8) / 8192;
    pa = mul32(pa, c.pres_c9) / 4096;
    const int32_t pb = mul32(p / 4, c.pres_c8) / 8192;
    const int32_t p256 = p / 256;
    const int32_t pc = mul32(mul32(mul32(p256, p256), p256), c.pres_c10) / 131072;
    return add32(p, add32(add32(add32(pa, pb), pc), c.pres_c7 * 128) / 16);
}

int8_t bme680_set_sensor_settings(uint16_t select, bme680_device *dev) {
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    const uint8_t wanted_mode = dev->mode;
    if ((select & SELECT_HEATER_PROFILE) != 0) {
        rslt = set_gas_config(dev);
    }
    dev->mode = MODE_SLEEP;
    if (rslt == RESULT_OK) {
        rslt = bme680_set_sensor_mode(dev);
    }

    uint8_t reg[kSettingRegisters] = {};
    uint8_t val[kSettingRegisters] = {};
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
    uint8_t b[CTRL_BLOCK_LEN] = {};
    rslt = bme680_get_regs(CTRL_BLOCK, b, CTRL_BLOCK_LEN, dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if ((select & SELECT_HEATER_PROFILE) != 0) {
        rslt = get_gas_config(dev);
    }
    // A selected group decodes every field of its register.
    for (const SettingField &f : kSettingFields) {
        if ((select & f.group) != 0) {
            *setting(dev, f.id) = field_get(f.field, b[f.reg - CTRL_BLOCK]);
        }
    }
    return rslt;
}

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
            (void)write_reg(CTRL_MEAS, reg, dev);
            dev->delay_ms(kWaitMs);
        }
    } while (mode_bits != 0);

    if (dev->mode != MODE_SLEEP) {
        reg = field_update(CTRL_MEAS_MODE, reg, dev->mode);
        rslt = write_reg(CTRL_MEAS, reg, dev);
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
    int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (sample == nullptr) {
        return ERROR_NULL_POINTER;
    }
    rslt = read_field_data(sample, dev);
    if (rslt == RESULT_OK) {
        dev->new_data = 1;
    }
    return rslt;
}

}  // extern "C"
