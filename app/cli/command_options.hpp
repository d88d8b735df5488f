// The options that the commands share: the sensor's bus and the measurement,
// taken as typed and parsed strictly afterwards, so that every message names
// the option, the value and what is accepted.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "bme680/station/failure.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/sample.hpp"
#include "bme680/station/sampling.hpp"
#include "outlets/formats.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library

struct Options {
    std::string bus;
    std::string address = "auto";
    std::string spi;
    bool simulate = false;
    std::string sim_fault = "none";
    std::string sim_scene;  // none: the fixed harness reading
    std::string sim_speed = "1";
    std::string spi_mode = "0";
    std::string spi_speed = "1000000";
    std::string count = "1";
    std::string interval = "1";
    std::string temp_os = "2";
    std::string pres_os = "4";
    std::string hum_os = "1";
    std::string filter = "3";
    std::string heater = "320:150";
    bool no_gas = false;
    std::string ambient = "25";
    std::string temp_offset = "0";
    std::optional<std::string> sea_level;
    std::string format = "text";
    std::string state;                     // the air-quality state file, or none
    std::optional<std::string> aq_window;  // how fast the air-quality reference falls
    bool no_estimates = false;             // leave the VOC and CO2 equivalents out
    std::string replay;                    // read: a recorded log instead of a sensor
};

// Limits that make physical sense, documented in the help and the manual.
inline constexpr Limits kCountLimits{0, 1e9};
inline constexpr Limits kIntervalLimits{0, 86400, "s"};

// Prints the failure's message (when it has one) and gives its exit code.
int finish(const Failure &f);

// The sensor options of read, info and serve.
void add_bus_options(CLI::App &cmd, Options &o);
// The measurement options of read and serve (oversampling, filter, heater,
// ambient, temperature offset, sea level).
void add_measurement_options(CLI::App &cmd, Options &o);

// Where the air-quality state is kept when --state is given without a file:
// the service's state directory (systemd's STATE_DIRECTORY, /var/lib/bme680
// for the packaged service), else $XDG_STATE_HOME/bme680 (~/.local/state).
// per_sensor: {sensor}.state for serve, else default.state.
std::string default_state_path(bool per_sensor);
// The service's history beside it: {sensor}.history.
std::string default_history_path();
// Makes the folders of a state file's path that do not exist (0700).
std::optional<Failure> make_state_folder(const std::string &path);

// --state FILE and --aq-window, of read and serve.
void add_state_option(CLI::App &cmd, Options &o);
void add_aq_window_option(CLI::App &cmd, Options &o);
// --aq-window as seconds: "4d", "96h" or a number of days, 1 to 90 days;
// none when not given. A failure when malformed, out of range, or without gas.
std::optional<Failure> parse_aq_window(const Options &o, bool gas, std::optional<double> &out_s);

// Which sensor the bus options name; a usage failure when none or a value is wrong.
std::optional<Failure> parse_target(const Options &o, SensorTarget &t, bool required = true);
// The settings and corrections the measurement options give.
std::optional<Failure> parse_measurement(const Options &o, Settings &s, Corrections &c);
// A real number in limits, or a usage failure.
std::optional<Failure> parse_seconds(const std::string &option, const std::string &text, Limits limits,
                                     Clock::duration &out);

}  // namespace bme680::tool
