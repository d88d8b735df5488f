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
#include "command_options.hpp"
#include "output.hpp"
#include "serve.hpp"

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

struct ReadPlan {
    Settings settings;
    Corrections corrections;
    Schedule schedule;
    Format format = Format::Text;
};

std::optional<Failure> parse_read(const Options &o, ReadPlan &plan) {
    if (auto f = parse_measurement(o, plan.settings, plan.corrections)) {
        return f;
    }
    long long count = 0;
    if (auto wrong = parse_integer("--count", o.count, kCountLimits, count)) {
        return Failure{kUsage, *wrong};
    }
    plan.schedule.count = static_cast<uint64_t>(count);
    if (auto f = parse_seconds("--interval", o.interval, kIntervalLimits, plan.schedule.period)) {
        return f;
    }
    plan.format = o.format == "json"     ? Format::Json
                  : o.format == "csv"    ? Format::Csv
                  : o.format == "influx" ? Format::Influx
                                         : Format::Text;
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
    for (const auto &[name, value] : calibration_table(k)) {
        char line[64];
        std::snprintf(line, sizeof line, "  %-11s %d\n", name, value);
        out << line;
    }
    const auto f = write_stdout(out.str());
    return f ? finish(*f) : kOk;
}

}  // namespace

int run(int argc, char **argv) {
    CLI::App app{"Reads a BME680 environmental sensor over Linux I2C or SPI.", "bme680"};
    app.set_version_flag("--version", "bme680 " BME680_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 64 usage error, 69 no device or wrong chip, 71 cannot listen (serve),\n"
        "74 bus or output I/O error, 75 no new data (worth retrying), 77 permission denied.\n");
    Options o;

    CLI::App *read = app.add_subcommand("read", "measure and print samples");
    add_bus_options(*read, o);
    read->add_option("--count", o.count, "samples to take, 0 until interrupted, at most 1000000000 (default 1)");
    read->add_option("--interval", o.interval, "seconds from one sample's start to the next, 0 to 86400 (default 1)");
    add_measurement_options(*read, o);
    read->add_option("--format", o.format,
                     "text, json (one object per line), csv or influx (InfluxDB line protocol) (default text)")
        ->check(CLI::IsMember({"text", "json", "csv", "influx"}));

    CLI::App *info = app.add_subcommand("info", "identify the chip and print its calibration");
    add_bus_options(*info, o);

    ServeOptions so;
    CLI::App *serve = add_serve_command(app, o, so);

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
    if (serve->parsed()) {
        return run_serve(o, so, argv);
    }
    return read->parsed() ? run_read(o) : run_info(o);
}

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
