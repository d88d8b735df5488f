// bme680: read a BME680 over Linux I2C or SPI, or a simulated one.
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "bme680/version.h"
#include "derived.hpp"
#include "formats.hpp"
#include "numbers.hpp"
#include "open_sensor.hpp"
#include "output.hpp"
#include "sampling.hpp"

namespace bme680::tool {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int /*signal*/) {
    g_stop = 1;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleep between samples ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int finish(const Failure &f) {
    if (!f.message.empty()) {
        std::fprintf(stderr, "bme680: %s\n", f.message.c_str());
    }
    return f.code;
}

void warn(const std::string &text) {
    std::fprintf(stderr, "bme680: warning: %s\n", text.c_str());
}

// Option values as typed; every number is parsed strictly after CLI11.
struct Options {
    std::string bus;
    std::string address = "auto";
    std::string spi;
    bool simulate = false;
    std::string sim_fault = "none";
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
};

// Limits that make physical sense, documented in the help and the manual.
constexpr Limits kCountLimits{0, 1e9};
constexpr Limits kIntervalLimits{0, 86400, "s"};
constexpr Limits kAmbientLimits{-40, 85, "°C"};
constexpr Limits kOffsetLimits{-20, 20, "°C"};
constexpr Limits kSeaLevelLimits{300, 1200, "hPa"};
constexpr Limits kSpiSpeedLimits{1000, 10000000, "Hz"};
constexpr Limits kHeaterTempLimits{0, 1000, "°C"};
constexpr Limits kHeaterMsLimits{0, 65535, "ms"};

std::optional<Failure> usage(std::optional<std::string> wrong) {
    if (wrong) {
        return Failure{kUsage, *wrong};
    }
    return std::nullopt;
}

std::optional<Failure> parse_target(const Options &o, SensorTarget &t) {
    if (o.bus.empty() && o.spi.empty() && !o.simulate) {
        return Failure{kUsage, "choose a sensor with --bus, --spi or --simulate"};
    }
    t.sim_fault = o.sim_fault;
    if (o.simulate) {
        t.kind = SensorTarget::Kind::Simulated;
        return std::nullopt;
    }
    if (!o.spi.empty()) {
        t.kind = SensorTarget::Kind::Spi;
        t.spi_path = o.spi;
        unsigned mode = 0;
        long long speed = 0;
        if (auto f = usage(parse_choice("--spi-mode", o.spi_mode, {0, 3}, mode))) {
            return f;
        }
        if (auto f = usage(parse_integer("--spi-speed", o.spi_speed, kSpiSpeedLimits, speed))) {
            return f;
        }
        t.spi = linux_bus::SpiOptions{static_cast<uint8_t>(mode), static_cast<uint32_t>(speed)};
        return std::nullopt;
    }
    t.kind = SensorTarget::Kind::I2c;
    t.bus = o.bus;
    if (o.address != "auto") {
        uint8_t address = 0;
        if (auto f = usage(parse_i2c_address("--address", o.address, address))) {
            return f;
        }
        t.address = address;
    }
    return std::nullopt;
}

std::optional<Failure> parse_heater(const Options &o, Settings &s) {
    s.gas = !o.no_gas;
    if (o.no_gas) {
        return std::nullopt;
    }
    const auto colon = o.heater.find(':');
    if (colon == std::string::npos) {
        return Failure{kUsage, "--heater: '" + o.heater + "' is not TEMP:MS, for example 320:150"};
    }
    long long temp = 0;
    long long ms = 0;
    if (auto f = usage(parse_integer("--heater temperature", o.heater.substr(0, colon), kHeaterTempLimits, temp))) {
        return f;
    }
    if (auto f = usage(parse_integer("--heater duration", o.heater.substr(colon + 1), kHeaterMsLimits, ms))) {
        return f;
    }
    if (temp < 200 || temp > 400) {
        warn("heater target " + std::to_string(temp) + " °C is outside 200 to 400 °C; the driver clamps it to " +
             (temp < 200 ? "200" : "400") + " °C");
    }
    if (ms > 4032) {
        warn("heater duration " + std::to_string(ms) + " ms is above 4032 ms; the sensor heats for 4032 ms");
    }
    s.heater_target_c = static_cast<uint16_t>(temp);
    s.heater_ms = static_cast<uint16_t>(ms);
    return std::nullopt;
}

struct ReadPlan {
    Settings settings;
    Corrections corrections;
    Schedule schedule;
    Format format = Format::Text;
};

std::optional<Failure> parse_read(const Options &o, ReadPlan &plan) {
    Settings &s = plan.settings;
    const std::initializer_list<unsigned> ratios = {0, 1, 2, 4, 8, 16};
    const std::pair<const char *, std::pair<const std::string *, unsigned *>> choices[] = {
        {"--temp-os", {&o.temp_os, &s.temperature_oversampling}},
        {"--pres-os", {&o.pres_os, &s.pressure_oversampling}},
        {"--hum-os", {&o.hum_os, &s.humidity_oversampling}},
    };
    for (const auto &[name, value] : choices) {
        if (auto f = usage(parse_choice(name, *value.first, ratios, *value.second))) {
            return f;
        }
    }
    if (auto f = usage(parse_choice("--filter", o.filter, {0, 1, 3, 7, 15, 31, 63, 127}, s.filter))) {
        return f;
    }
    double ambient = 0;
    if (auto f = usage(parse_real("--ambient", o.ambient, kAmbientLimits, ambient))) {
        return f;
    }
    s.ambient_c = static_cast<int8_t>(std::lround(ambient));
    if (auto f = parse_heater(o, s)) {
        return f;
    }
    if (auto f = usage(parse_real("--temp-offset", o.temp_offset, kOffsetLimits, plan.corrections.temp_offset_c))) {
        return f;
    }
    if (o.sea_level) {
        double hpa = 0;
        if (auto f = usage(parse_real("--sea-level", *o.sea_level, kSeaLevelLimits, hpa))) {
            return f;
        }
        plan.corrections.sea_level_hpa = hpa;
    }
    long long count = 0;
    if (auto f = usage(parse_integer("--count", o.count, kCountLimits, count))) {
        return f;
    }
    plan.schedule.count = static_cast<uint64_t>(count);
    double interval = 0;
    if (auto f = usage(parse_real("--interval", o.interval, kIntervalLimits, interval))) {
        return f;
    }
    plan.schedule.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    plan.format = o.format == "json" ? Format::Json : o.format == "csv" ? Format::Csv : Format::Text;
    if (s.temperature_oversampling == 0 && (s.pressure_oversampling != 0 || s.humidity_oversampling != 0)) {
        warn("pressure and humidity are compensated with the temperature; with --temp-os 0 they are absent too");
    }
    return std::nullopt;
}

int run_read(const Options &o) {
    SensorTarget target;
    ReadPlan plan;
    if (auto f = parse_target(o, target)) {
        return finish(*f);
    }
    if (auto f = parse_read(o, plan)) {
        return finish(*f);
    }
    OpenSensor sensor;
    if (auto f = open_sensor(target, sensor)) {
        return finish(*f);
    }
    install_signal_handlers();
    const bool with_altitude = plan.corrections.sea_level_hpa.has_value();
    if (auto f = write_stdout(header_line(plan.format, with_altitude))) {
        return finish(*f);
    }
    SteadyClock clock;
    const auto failed = run_fixed_rate(
        clock, plan.schedule, [] { return g_stop != 0; },
        [&]() -> std::optional<Failure> {
            const auto time = std::chrono::system_clock::now();
            const auto m = sensor.sensor->measure(plan.settings);
            if (!m) {
                return failure_for(m.error(), sensor);
            }
            const Sample sample = make_sample(m.value(), time, plan.corrections);
            return write_stdout(sample_line(plan.format, sample, with_altitude));
        });
    return failed ? finish(*failed) : kOk;
}

int run_info(const Options &o) {
    SensorTarget target;
    if (auto f = parse_target(o, target)) {
        return finish(*f);
    }
    OpenSensor sensor;
    if (auto f = open_sensor(target, sensor)) {
        return finish(*f);
    }
    const bme680_device &d = sensor.sensor->device();
    const bme680_calibration &k = d.calib;
    std::ostringstream out;
    char id[8];
    std::snprintf(id, sizeof id, "0x%02x", d.chip_id);
    out << "chip: BME680 (identification " << id << ")\n";
    out << "bus: " << sensor.bus_name << "\n";
    if (sensor.bus->kind() != BUS_SPI) {
        std::snprintf(id, sizeof id, "0x%02x", sensor.address);
        out << "address: " << id << "\n";
    }
    out << "calibration:\n";
    const std::pair<const char *, int> coefficients[] = {
        {"temp_c1", k.temp_c1},       {"temp_c2", k.temp_c2},        {"temp_c3", k.temp_c3},
        {"pres_c1", k.pres_c1},       {"pres_c2", k.pres_c2},        {"pres_c3", k.pres_c3},
        {"pres_c4", k.pres_c4},       {"pres_c5", k.pres_c5},        {"pres_c6", k.pres_c6},
        {"pres_c7", k.pres_c7},       {"pres_c8", k.pres_c8},        {"pres_c9", k.pres_c9},
        {"pres_c10", k.pres_c10},     {"hum_c1", k.hum_c1},          {"hum_c2", k.hum_c2},
        {"hum_c3", k.hum_c3},         {"hum_c4", k.hum_c4},          {"hum_c5", k.hum_c5},
        {"hum_c6", k.hum_c6},         {"hum_c7", k.hum_c7},          {"gas_c1", k.gas_c1},
        {"gas_c2", k.gas_c2},         {"gas_c3", k.gas_c3},          {"heat_range", k.heat_range},
        {"heat_value", k.heat_value}, {"range_error", k.range_error}};
    for (const auto &[name, value] : coefficients) {
        char line[64];
        std::snprintf(line, sizeof line, "  %-11s %d\n", name, value);
        out << line;
    }
    const auto f = write_stdout(out.str());
    return f ? finish(*f) : kOk;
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
    auto *fault = cmd.add_option("--sim-fault", o.sim_fault)->group("");
    fault->check(CLI::IsMember({"none", "no-data", "wrong-chip"}));
    bus->excludes(spi)->excludes(sim);
    spi->excludes(sim);
    address->needs(bus);
    mode->needs(spi);
    speed->needs(spi);
    fault->needs(sim);
}

int run(int argc, char **argv) {
    CLI::App app{"Reads a BME680 environmental sensor over Linux I2C or SPI.", "bme680"};
    app.set_version_flag("--version", "bme680 " BME680_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 64 usage error, 69 no device or wrong chip, 74 bus or output I/O error,\n"
        "75 no new data (worth retrying), 77 permission denied.\n");
    Options o;

    CLI::App *read = app.add_subcommand("read", "measure and print samples");
    add_bus_options(*read, o);
    read->add_option("--count", o.count, "samples to take, 0 until interrupted, at most 1000000000 (default 1)");
    read->add_option("--interval", o.interval, "seconds from one sample's start to the next, 0 to 86400 (default 1)");
    read->add_option("--temp-os", o.temp_os, "temperature oversampling: 0 (skip), 1, 2, 4, 8, 16 (default 2)");
    read->add_option("--pres-os", o.pres_os, "pressure oversampling (default 4)");
    read->add_option("--hum-os", o.hum_os, "humidity oversampling (default 1)");
    read->add_option("--filter", o.filter, "IIR filter coefficient: 0, 1, 3, 7, 15, 31, 63, 127 (default 3)");
    auto *heater = read->add_option("--heater", o.heater, "heater target and duration, TEMP:MS (default 320:150)");
    auto *no_gas = read->add_flag("--no-gas", o.no_gas, "skip the gas measurement");
    heater->excludes(no_gas);
    read->add_option("--ambient", o.ambient, "ambient °C for the heater, -40 to 85 (default 25)");
    read->add_option("--temp-offset", o.temp_offset, "°C the board adds to the sensor, -20 to 20; humidity follows");
    read->add_option("--sea-level", o.sea_level, "sea-level pressure in hPa, 300 to 1200; adds the altitude");
    read->add_option("--format", o.format, "text, json (one object per line) or csv (default text)")
        ->check(CLI::IsMember({"text", "json", "csv"}));

    CLI::App *info = app.add_subcommand("info", "identify the chip and print its calibration");
    add_bus_options(*info, o);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::ostringstream out;
        std::ostringstream err;
        const int shown = app.exit(e, out, err);
        if (auto f = write_stdout(out.str())) {
            return finish(*f);
        }
        std::fputs(err.str().c_str(), stderr);
        return shown == 0 ? kOk : kUsage;
    }
    return read->parsed() ? run_read(o) : run_info(o);
}

}  // namespace
}  // namespace bme680::tool

int main(int argc, char **argv) {
    bme680::tool::guard_standard_descriptors();
    try {
        return bme680::tool::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bme680: %s\n", e.what());
        return bme680::tool::kIoError;
    }
}
