// C++ API: one sensor on one bus, forced-mode measurements in physical units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bme680/bme680.h"
#include "bme680/bus.hpp"

namespace bme680 {

// Which step of an operation failed.
enum class Step : uint8_t { Identify, Init, Settings, Mode, Readout };

// What kind of failure it was.
enum class ErrorKind : uint8_t {
    Bus,              // a transfer failed; `bus` holds the transport's account
    NoActiveBus,      // the callbacks ran with no bus active on this thread
    WrongChip,        // something answered with another identification byte
    NoNewData,        // the sensor finished no measurement in time
    Timeout,          // the sensor did not go to sleep
    InvalidSettings,  // settings the sensor cannot express
    Driver,           // any other driver result
};

struct Error {
    Step step = Step::Init;
    ErrorKind kind = ErrorKind::Driver;
    int8_t code = 0;      // the driver's result code, 0 for InvalidSettings
    uint8_t chip_id = 0;  // the byte read, for WrongChip
    BusError bus;         // for Bus: errno and what the transport was doing
    std::string message;  // one sentence naming the step and the cause
};

// A value or the error that prevented it.
template <class T>
class Result {
public:
    // cppcheck-suppress noExplicitConstructor ; a value or an error converts implicitly
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const T &value() const { return std::get<T>(v_); }
    [[nodiscard]] const Error &error() const { return std::get<Error>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Done {};

// Measurement settings. Oversampling as ratios 0 (skip), 1, 2, 4, 8, 16;
// the IIR filter as its coefficient 0, 1, 3, 7, 15, 31, 63 or 127.
struct Settings {
    unsigned temperature_oversampling = 2;
    unsigned pressure_oversampling = 4;
    unsigned humidity_oversampling = 1;
    unsigned filter = 3;
    bool gas = true;
    uint16_t heater_target_c = 320;  // the driver takes 200 to 400
    uint16_t heater_ms = 150;        // the sensor heats for at most 4032
    int8_t ambient_c = 25;           // for the heater computation

    bool operator==(const Settings &) const = default;
};

// Oversampling ratio to register code; -1 for a ratio the sensor lacks.
int oversampling_code(unsigned ratio);
// Filter coefficient to register code; -1 for a coefficient it lacks.
int filter_code(unsigned coefficient);
// Checks settings; an empty string when the sensor can express them,
// otherwise what is wrong.
std::string check_settings(const Settings &settings);

// Time a forced measurement with these settings takes, in ms: the
// conversions at their oversampling ratios plus the heating time that the
// sensor's duration code really encodes.
uint32_t measurement_wait_ms(const Settings &settings);

// One finished measurement. A quantity is absent when its oversampling is
// 0; pressure and humidity are compensated with the temperature, so they are
// absent without it too. The gas resistance is present when the gas reading
// is valid and the heater reached its target.
struct Measurement {
    std::optional<double> temperature_c;
    std::optional<double> pressure_pa;
    std::optional<double> humidity_pct;
    std::optional<double> gas_ohm;
    bool gas_valid = false;
    bool heat_stable = false;
    bme680_sample raw{};  // the driver's integer sample
};

// Who answered: the identification read before anything is written.
struct Identity {
    uint8_t chip_id = 0;
};

class Sensor {
public:
    Sensor(Bus &bus, uint8_t bus_address);

    // Reads the identification byte without writing to the chip (on the
    // four-wire bus a chip left on the upper register page has its page bit
    // switched first, as nothing else reaches the byte). A byte other than
    // 0x61 is a WrongChip error carrying it.
    Result<Identity> identify();
    // Identifies the chip, then resets it and loads the calibration.
    Result<Done> init();
    // One forced-mode measurement. Settings and the heater profile are
    // written only when they differ from what was last written (and after
    // start-up or an error); then one write starts the measurement, the wait
    // is what the sensor takes, and one burst read fetches the result. A
    // sensor that lost its settings (a power glitch) is set up again and
    // measured again before anything is reported.
    Result<Measurement> measure(const Settings &settings);

    [[nodiscard]] const bme680_device &device() const { return dev_; }
    [[nodiscard]] Bus &bus() const { return bus_; }
    // What the last measurement waited, in ms.
    [[nodiscard]] uint32_t last_wait_ms() const { return last_wait_ms_; }
    // Times the settings were found lost and written again.
    [[nodiscard]] unsigned settings_restored() const { return settings_restored_; }

private:
    Result<Measurement> measure_once(const Settings &settings, bool &settings_lost);
    Error fail(Step step, int8_t code);

    Bus &bus_;
    bme680_device dev_{};
    std::optional<Settings> written_;  // what the sensor holds, when known
    uint32_t last_wait_ms_ = 0;
    unsigned settings_restored_ = 0;
};

}  // namespace bme680
