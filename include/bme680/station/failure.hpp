// How the tool ends: sysexits codes and the message that goes with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bme680/sensor.hpp"

namespace bme680::station {

enum Exit : int {
    kOk = 0,
    kUsage = 64,
    kDataError = 65,
    kNoInput = 66,
    kNoDevice = 69,
    kCannotListen = 71,
    kIoError = 74,
    kNoData = 75,
    kPermission = 77,
};

struct Failure {
    int code = kIoError;
    std::string message;   // empty: end quietly
    int error_number = 0;  // the errno behind it, where there is one
    // Where the sensor or its bus failed, the C++ API's kind of failure and,
    // for WrongChip, the byte that answered: what the service counts errors
    // by and what Python raises by.
    std::optional<ErrorKind> kind = std::nullopt;
    uint8_t chip_id = 0;
};

// A value, or the failure that prevented it: the one error shape above the
// driver, with std::optional<Failure> for an operation that has no value.
//     auto r = parse_real("--interval", text, limits);
//     if (!r) { return r.failure(); }
//     use(r.value());
template <class T>
class [[nodiscard]] Result {
public:
    // cppcheck-suppress noExplicitConstructor ; a value or a failure converts implicitly
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const T &value() const { return std::get<T>(v_); }
    [[nodiscard]] T &value() { return std::get<T>(v_); }
    [[nodiscard]] const Failure &failure() const { return std::get<Failure>(v_); }
    // The failure, if any, as an operation without a value returns it.
    [[nodiscard]] std::optional<Failure> error() const { return ok() ? std::nullopt : std::optional{failure()}; }

private:
    std::variant<T, Failure> v_;
};

// Journal priorities (syslog's), for the few kinds of message there are.
enum class Priority : int { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// One line on standard error, "bme680: " first; under systemd with the
// priority as the journal reads it (<4>), on a terminal as a word.
void log(Priority priority, const std::string &text);
// log(Warning): something the user should know that does not end the tool.
void warn(const std::string &text);

// Exit code for an errno from opening or using a device.
int code_for_errno(int err);

}  // namespace bme680::station
