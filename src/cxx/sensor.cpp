/*
 * Runs single forced measurements on the sensor and turns the driver's result codes into errors
 * with a step and a message. A measurement checks its settings, writes them when they differ from
 * the last ones written, starts the conversion, waits the computed time and reads the result back.
 * The remembered settings tie the calls together: a driver failure or a new start-up clears them,
 * so the next measurement writes everything again.
 */
#include "bme680/sensor.hpp"

#include <array>

#include "internal.hpp"

namespace bme680 {
namespace {

// In both tables the position is the code handed to the driver, so the order matters: ratio 16
// becomes code 5, filter coefficient 127 becomes code 7.
constexpr std::array<unsigned, 6> kRatios = {0, 1, 2, 4, 8, 16};
constexpr std::array<unsigned, 8> kFilters = {0, 1, 3, 7, 15, 31, 63, 127};

// The sensor's conversion timing: each oversampling cycle of temperature,
// pressure and humidity, plus the fixed switching and wake-up times, in us.
constexpr uint32_t kCycleUs = 1963;
constexpr uint32_t kFixedUs = 1908 + 2385 + 500;

template <std::size_t N>
int index_of(const std::array<unsigned, N> &table, unsigned value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char *step_name(Step step) {
    switch (step) {
        case Step::Identify:
            return "identification";
        case Step::Init:
            return "start-up";
        case Step::Settings:
            return "writing the settings";
        case Step::Mode:
            return "starting the measurement";
        case Step::Readout:
            return "readout";
    }
    return "operation";
}

}  // namespace

int oversampling_code(unsigned ratio) {
    return index_of(kRatios, ratio);
}

int filter_code(unsigned coefficient) {
    return index_of(kFilters, coefficient);
}

// Returns the first problem found as text; an empty string lets measure() go on.
std::string check_settings(const Settings &s) {
    const std::pair<const char *, unsigned> ratios[] = {{"temperature", s.temperature_oversampling},
                                                        {"pressure", s.pressure_oversampling},
                                                        {"humidity", s.humidity_oversampling}};
    for (const auto &[name, ratio] : ratios) {
        if (oversampling_code(ratio) < 0) {
            return std::string{name} + " oversampling " + std::to_string(ratio) + " is not 0, 1, 2, 4, 8 or 16";
        }
    }
    if (filter_code(s.filter) < 0) {
        return "filter coefficient " + std::to_string(s.filter) + " is not 0, 1, 3, 7, 15, 31, 63 or 127";
    }
    return {};
}

uint32_t measurement_wait_ms(const Settings &s) {
    const uint32_t cycles = s.temperature_oversampling + s.pressure_oversampling + s.humidity_oversampling;
    // The division drops the fraction, so one is added to keep the wait from ending early: ratios
    // 2, 4 and 1 make 7 cycles, 7 * 1963 + 4793 = 18534 us, which becomes 19 ms.
    uint32_t ms = (cycles * kCycleUs + kFixedUs) / 1000u + 1u;
    if (s.gas) {
        // The heater time goes through its register code and back, so the wait follows the
        // duration that code stands for, not the one asked for.
        ms += internal::heater_dur_from_code(internal::calc_heater_dur(s.heater_ms));
    }
    return ms;
}

Sensor::Sensor(Bus &bus, uint8_t bus_address) : bus_(bus) {
    dev_.bus_address = bus_address;
    // A wrongly assumed page could send the first access on a paged bus to the wrong register;
    // unknown forces the page to be determined first.
    dev_.spi_page = BME680_SPI_PAGE_UNKNOWN;
    attach_callbacks(dev_, bus_);
}

Error Sensor::fail(Step step, int8_t code) {
    written_.reset();  // after any error the sensor's settings are unknown
    Error e;
    e.step = step;
    e.code = code;
    const std::string where = std::string{step_name(step)} + ": ";
    switch (code) {
        case ERROR_BUS:
            // The code only says that the bus failed; bus_result tells why. The callbacks return
            // kNoActiveBus when no ActiveBus scope is open on the thread, so bus_ has no error of
            // its own to report then.
            if (dev_.bus_result == kNoActiveBus) {
                e.kind = ErrorKind::NoActiveBus;
                e.message = where + "no bus is active on this thread";
            } else {
                e.kind = ErrorKind::Bus;
                e.bus = bus_.last_error();
                e.message = where + (e.bus.message.empty()
                                         ? "bus transfer failed with status " + std::to_string(dev_.bus_result)
                                         : e.bus.message);
            }
            break;
        case ERROR_NO_DEVICE:
            e.kind = ErrorKind::WrongChip;
            e.chip_id = dev_.chip_id;
            e.message = where + "identification byte " + hex_byte(dev_.chip_id) + ": a different part, not a BME680 (" +
                        hex_byte(BME680_CHIP_ID) + ")";
            break;
        case WARNING_NO_NEW_DATA:
            e.kind = ErrorKind::NoNewData;
            e.message = where + "the sensor delivered no new data";
            break;
        case ERROR_TIMEOUT:
            e.kind = ErrorKind::Timeout;
            e.message = where + "the sensor did not go to sleep";
            break;
        default:
            e.kind = ErrorKind::Driver;
            e.message = where + "driver result " + std::to_string(code);
            break;
    }
    return e;
}

Result<Identity> Sensor::identify() {
    const ActiveBus active(bus_);
    // On a paged bus the page register answers in either page: learn the
    // page by a read, so that a chip already on the identification's page
    // sees no write.
    int8_t rslt = internal::learn_page(&dev_);
    uint8_t id = 0;
    if (rslt == RESULT_OK) {
        rslt = bme680_get_regs(regs::CHIP_ID, &id, 1, &dev_);
    }
    if (rslt != RESULT_OK) {
        return fail(Step::Identify, rslt);
    }
    // Stored before the check because fail() takes the byte for its message from dev_.
    dev_.chip_id = id;
    if (id != BME680_CHIP_ID) {
        return fail(Step::Identify, ERROR_NO_DEVICE);
    }
    return Identity{id};
}

Result<Done> Sensor::init() {
    // Whatever was written before start-up no longer counts, so the next measurement writes its
    // settings in full.
    written_.reset();
    if (const auto id = identify(); !id) {
        return id.error();
    }
    // identify() closed its own scope on return, so the bus has to be made active again for the
    // driver's calls.
    const ActiveBus active(bus_);
    const int8_t rslt = bme680_init(&dev_);
    if (rslt != RESULT_OK) {
        return fail(Step::Init, rslt);
    }
    return Done{};
}

Result<Measurement> Sensor::measure(const Settings &s) {
    if (std::string wrong = check_settings(s); !wrong.empty()) {
        Error e;
        e.step = Step::Settings;
        e.kind = ErrorKind::InvalidSettings;
        e.message = "settings: " + wrong;
        return e;
    }
    bool lost = false;
    auto m = measure_once(s, lost);
    // Repeats at most once, and not after an error. With written_ cleared, the second pass writes
    // the settings again, and its result is returned even if gas is still not valid.
    if (m && lost) {
        ++settings_restored_;
        written_.reset();
        m = measure_once(s, lost);
    }
    return m;
}

Result<Measurement> Sensor::measure_once(const Settings &s, bool &settings_lost) {
    const ActiveBus active(bus_);
    // measure() has already checked the settings, so no lookup gives -1 here; the cast would turn
    // that into 255.
    const auto t = static_cast<uint8_t>(oversampling_code(s.temperature_oversampling));
    const auto p = static_cast<uint8_t>(oversampling_code(s.pressure_oversampling));
    const auto h = static_cast<uint8_t>(oversampling_code(s.humidity_oversampling));
    const auto f = static_cast<uint8_t>(filter_code(s.filter));

    const bool rewrite = !written_ || *written_ != s;
    if (rewrite) {
        dev_.meas = {h, t, p, f};
        dev_.ambient_temp = s.ambient_c;
        // The heater-off field has no shift, so it takes its bit in place: 8 is off, 0 is on.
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
        const int8_t rslt = bme680_set_sensor_settings(select, &dev_);
        if (rslt != RESULT_OK) {
            return fail(Step::Settings, rslt);
        }
        // Remembered only once the write has succeeded, so a later call cannot skip settings that
        // never fully arrived.
        written_ = s;
    }

    // The sensor is asleep: after the settings write, or after the
    // measurement that the previous call read. One write starts the next.
    int8_t rslt = internal::start_forced(&dev_);
    if (rslt != RESULT_OK) {
        return fail(Step::Mode, rslt);
    }
    last_wait_ms_ = measurement_wait_ms(s);
    // The delay callback returns at once when no bus is active, so the scope opened at the top
    // must still be open here, or the readout would come too early.
    dev_.delay_ms(last_wait_ms_);

    Measurement m;
    rslt = bme680_get_sensor_data(&m.raw, &dev_);
    if (rslt != RESULT_OK) {
        return fail(Step::Readout, rslt);
    }
    m.gas_valid = (m.raw.status & STATUS_GAS_VALID) != 0;
    m.heat_stable = (m.raw.status & STATUS_HEAT_STABLE) != 0;
    // A reset sensor skips what it was not told to measure: humidity reads
    // back as its skip value and no gas conversion runs.
    const bool humidity_skipped = h != 0 && m.raw.humidity == internal::calc_humidity(regs::SKIPPED_HUM, &dev_);
    // Settings written in this very call are not suspected, which also keeps the repeat in
    // measure() from reporting a loss again. With humidity switched off, its skip value is
    // expected and is no sign of a reset.
    settings_lost = !rewrite && ((s.gas && !m.gas_valid) || humidity_skipped);

    // Compensating pressure and humidity needs the temperature, so without it both stay unset even
    // if they were requested.
    if (t != 0) {
        // The raw value is in hundredths of a degree: 2345 gives 23.45. Humidity below is in
        // thousandths of a percent.
        m.temperature_c = m.raw.temperature / 100.0;
        if (p != 0) {
            m.pressure_pa = static_cast<double>(m.raw.pressure);
        }
        if (h != 0) {
            m.humidity_pct = m.raw.humidity / 1000.0;
        }
    }
    // A resistance taken before the heater was stable would mislead, so it is left unset; the two
    // flags still tell the caller which condition was missing.
    if (s.gas && m.gas_valid && m.heat_stable) {
        m.gas_ohm = static_cast<double>(m.raw.gas_resistance);
    }
    return m;
}

}  // namespace bme680
