/*
 * Declares the command-line options that commands share and turns their text into a sensor target,
 * settings and corrections. The add_ functions bind options to fields of Options, which CLI11
 * fills during its parse, so the parse_ functions have to run after it. Those stop at the first
 * bad value and return its Failure; the structure being filled may then be half written and is of
 * use only when nothing is returned. The path functions work out where state lives from the
 * environment and make its folders.
 */
#include "cli/command_options.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bme680::tool {

using namespace station;  // the tool is built on the station library
namespace {

// These bounds also keep the rounded value within the int8_t that parse_measurement() stores it
// in.
constexpr Limits kAmbientLimits{-40, 85, "°C"};
constexpr Limits kOffsetLimits{-20, 20, "°C"};
constexpr Limits kSeaLevelLimits{300, 1200, "hPa"};
constexpr Limits kSpiSpeedLimits{1000, 10000000, "Hz"};
constexpr Limits kHeaterTempLimits{0, 1000, "°C"};
// The upper bound is the largest value of the uint16_t that holds the duration.
constexpr Limits kHeaterMsLimits{0, 65535, "ms"};

// With --no-gas the heater text is not looked at and the heater fields of s keep their values.
// Otherwise the text is split at its first colon: "320:150" gives a target of 320 °C and a
// duration of 150 ms. Both parts are parsed before either is stored, so a bad duration leaves the
// old target in place too.
std::optional<Failure> parse_heater(const Options &o, Settings &s) {
    s.gas = !o.no_gas;
    if (o.no_gas) {
        return std::nullopt;
    }
    const auto colon = o.heater.find(':');
    if (colon == std::string::npos) {
        return Failure{kUsage, "--heater: '" + o.heater + "' is not TEMP:MS, for example 320:150"};
    }
    const auto temp = parse_integer("--heater temperature", o.heater.substr(0, colon), kHeaterTempLimits);
    if (!temp) {
        return temp.error();
    }
    const auto ms = parse_integer("--heater duration", o.heater.substr(colon + 1), kHeaterMsLimits);
    if (!ms) {
        return ms.error();
    }
    // Values inside the limits can still earn a warning; they are used as given.
    for (const std::string &text : heater_warnings(static_cast<int>(temp.value()), static_cast<int>(ms.value()),
                                                   "heater target", "heater duration")) {
        warn(text);
    }
    s.heater_target_c = static_cast<uint16_t>(temp.value());
    s.heater_ms = static_cast<uint16_t>(ms.value());
    return std::nullopt;
}

}  // namespace

int finish(const Failure &f) {
    if (!f.message.empty()) {
        std::fprintf(stderr, "bme680: %s\n", f.message.c_str());
    }
    return f.code;
}

// Also runs for a plain --simulate, where the scene is empty and the speed text is its default
// "1".
std::optional<Failure> parse_scene(const Options &o, SensorTarget &t) {
    t.sim_scene = o.sim_scene;
    const auto speed = parse_real("--simulate-speed", o.sim_speed, Limits{1, 100000, " times real time"});
    if (!speed) {
        return speed.error();
    }
    t.sim_speed = speed.value();
    return std::nullopt;
}

std::optional<Failure> parse_target(const Options &o, SensorTarget &t, bool required) {
    // When a sensor is optional and none is named, t is returned untouched, so the caller's own
    // defaults stand.
    if (o.bus.empty() && o.spi.empty() && !o.simulate && o.sim_scene.empty()) {
        if (!required) {
            return std::nullopt;
        }
        return Failure{kUsage, "choose a sensor with --bus, --spi or --simulate"};
    }
    t.sim_fault = o.sim_fault;
    if (o.simulate || !o.sim_scene.empty()) {  // a scene is always simulated
        t.kind = SensorTarget::Kind::Simulated;
        return parse_scene(o, t);
    }
    if (!o.spi.empty()) {
        t.kind = SensorTarget::Kind::Spi;
        t.spi_path = o.spi;
        // The choice holds the numbers 0 and 3 only, so the narrowing to uint8_t below loses
        // nothing.
        const auto mode = parse_choice("--spi-mode", o.spi_mode, {0, 3});
        if (!mode) {
            return mode.error();
        }
        const auto speed = parse_integer("--spi-speed", o.spi_speed, kSpiSpeedLimits);
        if (!speed) {
            return speed.error();
        }
        t.spi = linux_bus::SpiOptions{static_cast<uint8_t>(mode.value()), static_cast<uint32_t>(speed.value())};
        return std::nullopt;
    }
    t.kind = SensorTarget::Kind::I2c;
    t.bus = o.bus;
    // With "auto", t.address is left as it was; only an address typed by the user is parsed and
    // set.
    if (o.address != "auto") {
        const auto address = parse_i2c_address("--address", o.address);
        if (!address) {
            return address.error();
        }
        t.address = address.value();
    }
    return std::nullopt;
}

std::optional<Failure> parse_measurement(const Options &o, Settings &s, Corrections &c) {
    const std::initializer_list<unsigned> ratios = {0, 1, 2, 4, 8, 16};
    // Each row ties an option's name to its text in o and its target in s, so the loop below
    // treats the three alike. The rows hold pointers, so both structures must outlive the loop, as
    // they do here.
    const std::pair<const char *, std::pair<const std::string *, unsigned *>> choices[] = {
        {"--temp-os", {&o.temp_os, &s.temperature_oversampling}},
        {"--pres-os", {&o.pres_os, &s.pressure_oversampling}},
        {"--hum-os", {&o.hum_os, &s.humidity_oversampling}},
    };
    for (const auto &[name, value] : choices) {
        const auto ratio = parse_choice(name, *value.first, ratios);
        if (!ratio) {
            return ratio.error();
        }
        *value.second = ratio.value();
    }
    const auto filter = parse_choice("--filter", o.filter, {0, 1, 3, 7, 15, 31, 63, 127});
    if (!filter) {
        return filter.error();
    }
    s.filter = filter.value();
    const auto ambient = parse_real("--ambient", o.ambient, kAmbientLimits);
    if (!ambient) {
        return ambient.error();
    }
    // Rounds to whole degrees, halves away from zero: 24.5 becomes 25 and -0.5 becomes -1.
    s.ambient_c = static_cast<int8_t>(std::lround(ambient.value()));
    if (auto f = parse_heater(o, s)) {
        return f;
    }
    const auto offset = parse_real("--temp-offset", o.temp_offset, kOffsetLimits);
    if (!offset) {
        return offset.error();
    }
    c.temp_offset_c = offset.value();
    // Without the option c.sea_level_hpa is not set, and that absence is what read uses to leave
    // the altitude out.
    if (o.sea_level) {
        const auto hpa = parse_real("--sea-level", *o.sea_level, kSeaLevelLimits);
        if (!hpa) {
            return hpa.error();
        }
        c.sea_level_hpa = hpa.value();
    }
    // Only a warning: the combination is accepted and the run goes on with the values absent.
    if (s.temperature_oversampling == 0 && (s.pressure_oversampling != 0 || s.humidity_oversampling != 0)) {
        warn("pressure and humidity are compensated with the temperature; with --temp-os 0 they are absent too");
    }
    return std::nullopt;
}

std::optional<Failure> parse_seconds(const std::string &option, const std::string &text, Limits limits,
                                     Clock::duration &out) {
    const auto seconds = parse_real(option, text, limits);
    if (!seconds) {
        return seconds.error();
    }
    // The cast cuts off whatever is finer than the clock's tick, so a tiny positive number of
    // seconds can become zero.
    out = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds.value()));
    return std::nullopt;
}

void add_bus_options(CLI::App &cmd, Options &o) {
    auto *bus = cmd.add_option("--bus", o.bus, "I2C bus: number or path (/dev/i2c-1)");
    auto *address = cmd.add_option("--address", o.address,
                                   "I2C address: 0x76, 0x77, decimal such as 118, or auto (0x76, then 0x77; "
                                   "default)");
    auto *spi = cmd.add_option("--spi", o.spi, "SPI device (/dev/spidev0.0)");
    auto *sim = cmd.add_flag("--simulate", o.simulate, "use the simulated sensor instead of hardware");
    auto *mode = cmd.add_option("--spi-mode", o.spi_mode, "SPI mode, 0 or 3 (default 0)");
    auto *speed = cmd.add_option("--spi-speed", o.spi_speed, "SPI clock in Hz, 1000 to 10000000 (default 1000000)");
    auto *scene = cmd.add_option("--simulate-scene", o.sim_scene,
                                 "simulate a scene instead of one fixed reading; day: a lived-in room's day, with "
                                 "cooking and cleaning, starting at the local time of day");
    // CLI11 applies an exclusion in both directions, so it is enough to declare each pair once. A
    // scene may be given together with --simulate, but not with a real bus.
    scene->check(CLI::IsMember({"day"}))->excludes(bus)->excludes(spi);
    cmd.add_option("--simulate-speed", o.sim_speed, "with --simulate-scene: scene time per real time, 1 to 100000")
        ->needs(scene);
    // The empty group keeps this option out of the help text while it still parses.
    auto *fault = cmd.add_option("--sim-fault", o.sim_fault)->group("");
    fault->check(CLI::IsMember({"none", "no-data", "wrong-chip", "hang"}));
    bus->excludes(spi)->excludes(sim);
    spi->excludes(sim);
    // needs() works in one direction: --address without --bus is refused, while --bus alone is
    // fine. The fault option likewise needs the --simulate flag itself, even when a scene is
    // given.
    address->needs(bus);
    mode->needs(spi);
    speed->needs(spi);
    fault->needs(sim);
}

// The braces in "{sensor}" are literal text here; nothing in this function replaces them.
std::string default_state_path(bool per_sensor) {
    const std::string file = per_sensor ? "{sensor}.state" : "default.state";
    // The service's state directory that systemd made (StateDirectory=).
    if (const char *service = std::getenv("STATE_DIRECTORY"); service != nullptr && *service != '\0') {
        return std::string{service} + "/" + file;
    }
    const char *xdg = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    // A relative XDG_STATE_HOME is ignored. With HOME=/home/user and no XDG_STATE_HOME the result
    // is /home/user/.local/state/bme680/default.state; with neither variable usable it starts at
    // the current directory.
    const std::string base = xdg != nullptr && *xdg == '/'      ? std::string{xdg}
                             : home != nullptr && *home != '\0' ? std::string{home} + "/.local/state"
                                                                : std::string{"."};
    return base + "/bme680/" + file;
}

std::string default_history_path() {
    const std::string state = default_state_path(true);
    // Depends on default_state_path() ending in ".state": those six characters are cut off and
    // ".history" takes their place.
    return state.substr(0, state.size() - std::string{".state"}.size()) + ".history";
}

std::optional<Failure> make_state_folder(const std::string &path) {
    // Each folder on the way, from the root down to the file's own.
    const auto slash = path.rfind('/');
    // mkdir makes one level at a time, so parents have to come first. The search starts at 1 to
    // skip the root's slash: "/a/b/c.state" makes "/a" and then "/a/b". A path without a slash
    // makes nothing.
    for (auto at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
        const std::string folder = path.substr(0, at);
        // A folder that exists already is no error, which lets this run on every start; its
        // permissions are not changed.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return Failure{kIoError, "--state: cannot make the folder " + folder + ": " + std::strerror(errno)};
        }
    }
    return std::nullopt;
}

void add_state_option(CLI::App &cmd, Options &o) {
    cmd.add_option("--state", o.state,
                   "file that keeps the air-quality baseline across restarts (saved every 5 minutes and at the end); "
                   "without a value, the default")
        ->expected(0, 1)
        ->default_str(default_state_path(false));
    add_aq_window_option(cmd, o);
}

void add_aq_window_option(CLI::App &cmd, Options &o) {
    cmd.add_option("--aq-window", o.aq_window,
                   "how fast the air-quality reference follows air that stays below it, 1d to 90d (default the "
                   "state's own, else 4d; 28d for rooms with slow seasonal change); kept in the state file");
    cmd.add_flag("--no-estimates", o.no_estimates,
                 "leave the VOC and CO2 equivalents (conversions of the index, not measurements) out of every output");
}

std::optional<Failure> parse_aq_window(const Options &o, bool gas, std::optional<double> &out_s) {
    // Leaves out_s unset, so that a window kept in the state file can stay in force.
    if (!o.aq_window) {
        return std::nullopt;
    }
    if (!gas) {
        return Failure{kUsage, "--aq-window sets the air-quality estimate, which needs the gas reading: drop --no-gas"};
    }
    std::string number = *o.aq_window;
    double unit_s = 86400;
    // Takes one unit letter off the end; a bare number counts as days. "96h" becomes 96 * 3600 =
    // 345600 s, the same as "4d", while "12h" gives 43200 s and is refused below.
    if (!number.empty() && (number.back() == 'd' || number.back() == 'h')) {
        unit_s = number.back() == 'h' ? 3600 : 86400;
        number.pop_back();
    }
    const auto value = parse_real("--aq-window", number, Limits{0, 1e9});
    // The comparisons are negated so that a value that is not a number would fail them too. The
    // wide limits above leave the real range check to this line, so malformed and out-of-range
    // text get the same message, quoting what was typed.
    if (!value || !(value.value() * unit_s >= 86400) || !(value.value() * unit_s <= 90 * 86400)) {
        return Failure{kUsage, "--aq-window: '" + *o.aq_window + "' is not 1d to 90d (days with d, hours with h)"};
    }
    out_s = value.value() * unit_s;
    return std::nullopt;
}

void add_measurement_options(CLI::App &cmd, Options &o) {
    cmd.add_option("--temp-os", o.temp_os, "temperature oversampling: 0 (skip), 1, 2, 4, 8, 16 (default 2)");
    cmd.add_option("--pres-os", o.pres_os, "pressure oversampling (default 4)");
    cmd.add_option("--hum-os", o.hum_os, "humidity oversampling (default 1)");
    cmd.add_option("--filter", o.filter, "IIR filter coefficient: 0, 1, 3, 7, 15, 31, 63, 127 (default 3)");
    auto *heater = cmd.add_option("--heater", o.heater, "heater target and duration, TEMP:MS (default 320:150)");
    auto *no_gas = cmd.add_flag("--no-gas", o.no_gas, "skip the gas measurement");
    // Only a --heater that was typed conflicts with --no-gas; its default text does not.
    heater->excludes(no_gas);
    cmd.add_option(
        "--ambient", o.ambient,
        "ambient °C for the heater's first sample, -40 to 85; later ones use the measured temperature (default 25)");
    cmd.add_option("--temp-offset", o.temp_offset, "°C the board adds to the sensor, -20 to 20; humidity follows");
    cmd.add_option("--sea-level", o.sea_level, "sea-level pressure in hPa, 300 to 1200; adds the altitude");
}

}  // namespace bme680::tool
