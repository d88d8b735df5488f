// C++ API: one sensor on one bus, forced-mode measurements in physical units.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "bme680/bme680.h"
#include "bme680/bus.hpp"

namespace bme680 {

// Which step of an operation failed.
enum class Step : uint8_t { Init, Settings, Mode, Readout };

struct Error {
    Step step = Step::Init;
    int8_t code = 0;  // driver result code
    std::string message;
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
    uint16_t heater_ms = 150;
    int8_t ambient_c = 25;  // for the heater computation
};

// Oversampling ratio to register code; -1 for a ratio the sensor lacks.
int oversampling_code(unsigned ratio);
// Filter coefficient to register code; -1 for a coefficient it lacks.
int filter_code(unsigned coefficient);

struct Measurement {
    double temperature_c = 0;
    double pressure_pa = 0;
    double humidity_pct = 0;
    double gas_ohm = 0;
    bool new_data = false;
    bool gas_valid = false;
    bool heat_stable = false;
    uint8_t status = 0;
    bme680_sample raw{};  // the driver's integer sample
};

class Sensor {
public:
    Sensor(Bus &bus, uint8_t bus_address);

    // Resets the sensor, checks its identification and loads the calibration.
    Result<Done> init();
    // One forced-mode measurement: settings and heater profile, forced mode,
    // a wait of exactly the profile duration, then the readout.
    Result<Measurement> measure(const Settings &settings);

    [[nodiscard]] const bme680_device &device() const { return dev_; }
    [[nodiscard]] Bus &bus() const { return bus_; }
    // Profile duration the last measurement waited, in ms.
    [[nodiscard]] uint16_t last_wait_ms() const { return last_wait_ms_; }

private:
    Bus &bus_;
    bme680_device dev_{};
    uint16_t last_wait_ms_ = 0;
};

}  // namespace bme680
