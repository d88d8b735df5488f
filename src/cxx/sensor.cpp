#include "bme680/sensor.hpp"

#include <array>

namespace bme680 {
namespace {

constexpr std::array<unsigned, 6> kRatios = {0, 1, 2, 4, 8, 16};
constexpr std::array<unsigned, 8> kFilters = {0, 1, 3, 7, 15, 31, 63, 127};

template <std::size_t N>
int index_of(const std::array<unsigned, N> &table, unsigned value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char *describe(int8_t code) {
    switch (code) {
        case ERROR_NULL_POINTER:
            return "incomplete device record";
        case ERROR_BUS:
            return "bus transfer failed";
        case ERROR_NO_DEVICE:
            return "wrong identification byte";
        case ERROR_BAD_LENGTH:
            return "bad register count";
        case ERROR_TIMEOUT:
            return "sensor did not go to sleep";
        case WARNING_MODE_NOT_FORCED:
            return "heater profile needs forced mode";
        case WARNING_NO_NEW_DATA:
            return "no new data";
        default:
            return "unknown result";
    }
}

Error error_at(Step step, int8_t code) {
    return Error{step, code, describe(code)};
}

}  // namespace

int oversampling_code(unsigned ratio) {
    return index_of(kRatios, ratio);
}

int filter_code(unsigned coefficient) {
    return index_of(kFilters, coefficient);
}

Sensor::Sensor(Bus &bus, uint8_t bus_address) : bus_(bus) {
    dev_.bus_address = bus_address;
    attach_callbacks(dev_, bus_);
}

Result<Done> Sensor::init() {
    const ActiveBus active(bus_);
    const int8_t rslt = bme680_init(&dev_);
    if (rslt != RESULT_OK) {
        return error_at(Step::Init, rslt);
    }
    return Done{};
}

Result<Measurement> Sensor::measure(const Settings &s) {
    const ActiveBus active(bus_);
    const int t = oversampling_code(s.temperature_oversampling);
    const int p = oversampling_code(s.pressure_oversampling);
    const int h = oversampling_code(s.humidity_oversampling);
    const int f = filter_code(s.filter);
    if (t < 0 || p < 0 || h < 0 || f < 0) {
        return Error{Step::Settings, ERROR_BAD_LENGTH, "unsupported oversampling ratio or filter coefficient"};
    }
    dev_.meas = {static_cast<uint8_t>(h), static_cast<uint8_t>(t), static_cast<uint8_t>(p), static_cast<uint8_t>(f)};
    dev_.ambient_temp = s.ambient_c;
    dev_.heater.heater_off = s.gas ? 0 : 8;
    dev_.heater.gas_enable = s.gas ? 1 : 0;
    dev_.heater.profile = 0;
    dev_.heater.heater_temp = s.heater_target_c;
    dev_.heater.heater_ms = s.gas ? s.heater_ms : 0;
    dev_.mode = MODE_FORCED;

    uint16_t select = SELECT_TEMP_OS | SELECT_PRES_OS | SELECT_HUM_OS | SELECT_FILTER | SELECT_HEATER_CONTROL |
                      SELECT_GAS_ENABLE | SELECT_PROFILE;
    if (s.gas) {
        select |= SELECT_HEATER_PROFILE;
    }
    int8_t rslt = bme680_set_sensor_settings(select, &dev_);
    if (rslt != RESULT_OK) {
        return error_at(Step::Settings, rslt);
    }
    rslt = bme680_set_sensor_mode(&dev_);
    if (rslt != RESULT_OK) {
        return error_at(Step::Mode, rslt);
    }
    bme680_get_profile_dur(&last_wait_ms_, &dev_);
    dev_.delay_ms(last_wait_ms_);

    Measurement m;
    rslt = bme680_get_sensor_data(&m.raw, &dev_);
    if (rslt != RESULT_OK) {
        return error_at(Step::Readout, rslt);
    }
    m.status = m.raw.status;
    m.new_data = (m.raw.status & STATUS_NEW_DATA) != 0;
    m.gas_valid = (m.raw.status & STATUS_GAS_VALID) != 0;
    m.heat_stable = (m.raw.status & STATUS_HEAT_STABLE) != 0;
    m.temperature_c = m.raw.temperature / 100.0;
    m.pressure_pa = static_cast<double>(m.raw.pressure);
    m.humidity_pct = m.raw.humidity / 1000.0;
    m.gas_ohm = static_cast<double>(m.raw.gas_resistance);
    return m;
}

}  // namespace bme680
