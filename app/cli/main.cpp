// bme680: read a BME680 over Linux I2C or SPI, or a simulated one.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bme680/linux/linux_bus.hpp"
#include "bme680/sensor.hpp"
#include "bme680/sim/simulated_sensor.hpp"
#include "bme680/version.h"

namespace {

// Exit codes (sysexits).
enum Exit : int {
    kOk = 0,
    kUsage = 64,
    kNoDevice = 69,
    kIoError = 74,
    kNoData = 75,
    kPermission = 77,
};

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

struct Failure {
    int code;
    std::string message;
};

int fail(const Failure &f) {
    std::fprintf(stderr, "bme680: %s\n", f.message.c_str());
    return f.code;
}

std::string hex(unsigned v) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02x", v);
    return s;
}

int code_for_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return kPermission;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ENOTTY:
        case EREMOTEIO:
        case ETIMEDOUT:
        case EOPNOTSUPP:
            return kNoDevice;
        default:
            return kIoError;
    }
}

struct Options {
    std::string bus;
    std::string address = "auto";
    std::string spi;
    bool simulate = false;
    std::string sim_fault = "none";
    unsigned spi_mode = 0;
    uint32_t spi_speed = 1000000;
    long long count = 1;
    double interval = 1.0;
    unsigned temp_os = 2;
    unsigned pres_os = 4;
    unsigned hum_os = 1;
    unsigned filter = 3;
    std::string heater = "320:150";
    bool no_gas = false;
    double ambient = 25.0;
    double temp_offset = 0.0;
    std::optional<double> sea_level;
    std::string format = "text";
};

// A bus plus what the messages need to name it.
struct Connection {
    std::unique_ptr<bme680::Bus> bus;
    bme680::linux_bus::LinuxBus *linux_bus = nullptr;
    std::string bus_name;
    uint8_t address = 0;
};

std::optional<Failure> open_bus(const Options &o, Connection &c) {
    namespace lb = bme680::linux_bus;
    lb::BusError error;
    if (o.simulate) {
        auto sim = std::make_unique<bme680::sim::SimulatedSensor>(BUS_I2C);
        if (o.sim_fault == "wrong-chip") {
            sim->set_reg(0xD0, 0x55);
        } else if (o.sim_fault == "no-data") {
            sim->set_stuck(true);
        }
        c.bus = std::move(sim);
        c.bus_name = "simulated sensor";
        return std::nullopt;
    }
    if (!o.spi.empty()) {
        auto spi = lb::SpiBus::open(o.spi, lb::SpiOptions{static_cast<uint8_t>(o.spi_mode), o.spi_speed}, error);
        if (!spi) {
            return Failure{code_for_errno(error.error_number), error.message};
        }
        c.linux_bus = spi.get();
        c.bus_name = o.spi;
        c.bus = std::move(spi);
        return std::nullopt;
    }
    auto i2c = lb::I2cBus::open(o.bus, error);
    if (!i2c) {
        return Failure{code_for_errno(error.error_number), error.message};
    }
    c.linux_bus = i2c.get();
    c.bus_name = i2c->path();
    c.bus = std::move(i2c);
    return std::nullopt;
}

Failure driver_failure(const Connection &c, const bme680::Error &e, const bme680::Sensor &sensor) {
    if (e.code == ERROR_NO_DEVICE) {
        const std::string where =
            c.bus->kind() == BUS_SPI ? "on " + c.bus_name : "at " + hex(c.address) + " on " + c.bus_name;
        return Failure{kNoDevice, "the chip " + where + " answers with identification byte " +
                                      hex(sensor.device().chip_id) + ": a different part, not a BME680 (0x61)"};
    }
    if (e.code == WARNING_NO_NEW_DATA) {
        return Failure{kNoData, "the sensor delivered no new data (try again)"};
    }
    if (e.code == ERROR_BUS && c.linux_bus != nullptr && !c.linux_bus->last_error().message.empty()) {
        const auto &le = c.linux_bus->last_error();
        return Failure{code_for_errno(le.error_number), le.message};
    }
    return Failure{kIoError, e.message};
}

// Opens the bus and starts the sensor, trying 0x76 then 0x77 for "auto".
std::optional<Failure> connect(const Options &o, Connection &c, std::unique_ptr<bme680::Sensor> &sensor) {
    if (auto f = open_bus(o, c)) {
        return f;
    }
    std::vector<uint8_t> candidates;
    if (!o.spi.empty() || o.simulate) {
        candidates = {0x76};
    } else if (o.address == "auto") {
        candidates = {0x76, 0x77};
    } else {
        candidates = {static_cast<uint8_t>(std::stoul(o.address, nullptr, 0))};
    }
    std::optional<Failure> last;
    for (const uint8_t address : candidates) {
        c.address = address;
        sensor = std::make_unique<bme680::Sensor>(*c.bus, address);
        const auto started = sensor->init();
        if (started) {
            return std::nullopt;
        }
        last = driver_failure(c, started.error(), *sensor);
        if (last->code != kNoDevice || started.error().code == ERROR_NO_DEVICE) {
            return last;  // only an address where nothing answers moves on to the next one
        }
    }
    if (candidates.size() > 1) {
        last->message = "no device answers at 0x76 or 0x77 on " + c.bus_name;
    }
    return last;
}

// Magnus formula over water.
double dew_point_c(double t, double rh) {
    constexpr double a = 17.62;
    constexpr double b = 243.12;
    const double g = std::log(std::max(rh, 0.01) / 100.0) + a * t / (b + t);
    return b * g / (a - g);
}

double saturation_hpa(double t) {
    return 6.112 * std::exp(17.62 * t / (243.12 + t));
}

double altitude_m(double pressure_hpa, double sea_level_hpa) {
    return 44330.0 * (1.0 - std::pow(pressure_hpa / sea_level_hpa, 1.0 / 5.255));
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char s[32];
    std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return s;
}

struct Row {
    std::string time;
    double temperature_c;
    double pressure_hpa;
    double humidity_pct;
    std::optional<double> gas_ohm;
    bool gas_valid;
    bool heat_stable;
    double dew_point_c;
    std::optional<double> altitude_m;
};

Row make_row(const Options &o, const bme680::Measurement &m) {
    Row r{};
    r.time = utc_now();
    r.temperature_c = m.temperature_c - o.temp_offset;
    // The air holds as much water as the sensor saw: scale by the saturation
    // pressures at the sensor's and at the corrected temperature.
    r.humidity_pct = m.humidity_pct;
    if (o.temp_offset != 0.0) {
        r.humidity_pct =
            std::clamp(m.humidity_pct * saturation_hpa(m.temperature_c) / saturation_hpa(r.temperature_c), 0.0, 100.0);
    }
    r.pressure_hpa = m.pressure_pa / 100.0;
    r.gas_valid = m.gas_valid;
    r.heat_stable = m.heat_stable;
    if (m.gas_valid && m.heat_stable) {
        r.gas_ohm = m.gas_ohm;
    }
    r.dew_point_c = dew_point_c(r.temperature_c, r.humidity_pct);
    if (o.sea_level) {
        r.altitude_m = altitude_m(r.pressure_hpa, *o.sea_level);
    }
    return r;
}

void print_header(const Options &o) {
    if (o.format == "csv") {
        std::printf("time,temperature_c,pressure_hpa,humidity_pct,gas_ohm,gas_valid,heat_stable,dew_point_c%s\n",
                    o.sea_level ? ",altitude_m" : "");
    }
}

void print_row(const Options &o, const Row &r) {
    const char *gas_valid = r.gas_valid ? "true" : "false";
    const char *heat_stable = r.heat_stable ? "true" : "false";
    if (o.format == "json") {
        std::printf("{\"time\":\"%s\",\"temperature_c\":%.2f,\"pressure_hpa\":%.2f,\"humidity_pct\":%.3f,",
                    r.time.c_str(), r.temperature_c, r.pressure_hpa, r.humidity_pct);
        if (r.gas_ohm) {
            std::printf("\"gas_ohm\":%.0f,", *r.gas_ohm);
        } else {
            std::printf("\"gas_ohm\":null,");
        }
        std::printf("\"gas_valid\":%s,\"heat_stable\":%s,\"dew_point_c\":%.2f", gas_valid, heat_stable, r.dew_point_c);
        if (r.altitude_m) {
            std::printf(",\"altitude_m\":%.1f", *r.altitude_m);
        }
        std::printf("}\n");
    } else if (o.format == "csv") {
        std::printf("%s,%.2f,%.2f,%.3f,", r.time.c_str(), r.temperature_c, r.pressure_hpa, r.humidity_pct);
        if (r.gas_ohm) {
            std::printf("%.0f", *r.gas_ohm);
        }
        std::printf(",%s,%s,%.2f", gas_valid, heat_stable, r.dew_point_c);
        if (r.altitude_m) {
            std::printf(",%.1f", *r.altitude_m);
        }
        std::printf("\n");
    } else {
        std::printf("%s  %.2f °C  %.2f hPa  %.3f %%RH  ", r.time.c_str(), r.temperature_c, r.pressure_hpa,
                    r.humidity_pct);
        if (r.gas_ohm) {
            std::printf("%.0f ohm", *r.gas_ohm);
        } else {
            std::printf("gas n/a");
        }
        std::printf("  dew point %.2f °C", r.dew_point_c);
        if (r.altitude_m) {
            std::printf("  altitude %.1f m", *r.altitude_m);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Sleeps for the interval, ending early on SIGINT or SIGTERM.
void sleep_interval(double seconds) {
    using clock = std::chrono::steady_clock;
    const clock::time_point end =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (g_stop == 0 && clock::now() < end) {
        const clock::duration left = end - clock::now();
        std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

std::optional<Failure> parse_heater(const Options &o, bme680::Settings &s) {
    s.gas = !o.no_gas;
    if (o.no_gas) {
        return std::nullopt;
    }
    const auto colon = o.heater.find(':');
    unsigned long temp = 0;
    unsigned long ms = 0;
    std::size_t used_t = 0;
    std::size_t used_m = 0;
    bool ok = colon != std::string::npos && colon > 0 && colon + 1 < o.heater.size() &&
              std::isdigit(static_cast<unsigned char>(o.heater[0])) != 0 &&
              std::isdigit(static_cast<unsigned char>(o.heater[colon + 1])) != 0;
    if (ok) {
        try {
            temp = std::stoul(o.heater.substr(0, colon), &used_t);
            ms = std::stoul(o.heater.substr(colon + 1), &used_m);
        } catch (const std::exception &) {
            ok = false;
        }
    }
    ok = ok && used_t == colon && used_m == o.heater.size() - colon - 1 && temp <= 65535 && ms <= 65535;
    if (!ok) {
        return Failure{kUsage, "--heater takes TEMP:MS, for example 320:150, not '" + o.heater + "'"};
    }
    if (temp < 200 || temp > 400) {
        std::fprintf(stderr,
                     "bme680: warning: heater target %lu °C is outside 200 to 400 °C; the driver clamps it to %d °C\n",
                     temp, temp < 200 ? 200 : 400);
    }
    if (ms > 4032) {
        std::fprintf(stderr, "bme680: warning: heater duration %lu ms is above 4032 ms; the sensor heats for 4032 ms\n",
                     ms);
    }
    s.heater_target_c = static_cast<uint16_t>(temp);
    s.heater_ms = static_cast<uint16_t>(ms);
    return std::nullopt;
}

int run_read(const Options &o) {
    bme680::Settings s;
    s.temperature_oversampling = o.temp_os;
    s.pressure_oversampling = o.pres_os;
    s.humidity_oversampling = o.hum_os;
    s.filter = o.filter;
    s.ambient_c = static_cast<int8_t>(std::lround(std::clamp(o.ambient, -128.0, 127.0)));
    if (auto f = parse_heater(o, s)) {
        return fail(*f);
    }
    Connection c;
    std::unique_ptr<bme680::Sensor> sensor;
    if (auto f = connect(o, c, sensor)) {
        return fail(*f);
    }
    install_signal_handlers();
    print_header(o);
    for (long long n = 0; (o.count == 0 || n < o.count) && g_stop == 0; ++n) {
        if (n > 0) {
            sleep_interval(o.interval);
            if (g_stop != 0) {
                break;
            }
        }
        const auto m = sensor->measure(s);
        if (!m) {
            return fail(driver_failure(c, m.error(), *sensor));
        }
        print_row(o, make_row(o, m.value()));
    }
    return kOk;
}

int run_info(const Options &o) {
    Connection c;
    std::unique_ptr<bme680::Sensor> sensor;
    if (auto f = connect(o, c, sensor)) {
        return fail(*f);
    }
    const bme680_device &d = sensor->device();
    const bme680_calibration &k = d.calib;
    std::printf("chip: BME680 (identification 0x%02x)\n", d.chip_id);
    std::printf("bus: %s\n", c.bus_name.c_str());
    if (o.spi.empty()) {
        std::printf("address: 0x%02x\n", c.address);
    }
    std::printf("calibration:\n");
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
        std::printf("  %-11s %d\n", name, value);
    }
    return kOk;
}

void add_bus_options(CLI::App &cmd, Options &o) {
    auto *bus = cmd.add_option("--bus", o.bus, "I2C bus: number or path (/dev/i2c-1)");
    cmd.add_option("--address", o.address, "I2C address: 0x76, 0x77 or auto (0x76, then 0x77)")
        ->check([](const std::string &v) -> std::string {
            if (v == "auto") {
                return {};
            }
            try {
                std::size_t used = 0;
                const unsigned long a = std::stoul(v, &used, 0);
                if (used == v.size() && a >= 0x08 && a <= 0x77) {
                    return {};
                }
            } catch (const std::exception &) {
            }
            return "address " + v + " is outside 0x08 to 0x77";
        });
    auto *spi = cmd.add_option("--spi", o.spi, "SPI device (/dev/spidev0.0)");
    auto *sim = cmd.add_flag("--simulate", o.simulate, "use the simulated sensor instead of hardware");
    cmd.add_option("--spi-mode", o.spi_mode, "SPI mode")->check(CLI::IsMember({0u, 3u}));
    cmd.add_option("--spi-speed", o.spi_speed, "SPI clock in Hz")->check(CLI::Range(1000u, 10000000u));
    cmd.add_option("--sim-fault", o.sim_fault)->group("")->check(CLI::IsMember({"none", "no-data", "wrong-chip"}));
    bus->excludes(spi)->excludes(sim);
    spi->excludes(sim);
}

}  // namespace

int main(int argc, char **argv) try {
    CLI::App app{"Reads a BME680 environmental sensor over Linux I2C or SPI.", "bme680"};
    app.set_version_flag("--version", "bme680 " BME680_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 64 usage error, 69 no device or wrong chip, 74 bus I/O error,\n"
        "75 no new data (worth retrying), 77 permission denied.\n");
    Options o;

    CLI::App *read = app.add_subcommand("read", "measure and print samples");
    add_bus_options(*read, o);
    const CLI::Validator non_negative(
        [](const std::string &v) -> std::string {
            try {
                std::size_t used = 0;
                const double x = std::stod(v, &used);
                if (used == v.size() && x >= 0 && std::isfinite(x)) {
                    return {};
                }
            } catch (const std::exception &) {
            }
            return "must be a number of 0 or more, not " + v;
        },
        "NUMBER>=0");
    read->add_option("--count", o.count, "samples to take, 0 until interrupted")->check(non_negative);
    read->add_option("--interval", o.interval, "seconds between samples")->check(non_negative);
    const auto ratios = CLI::IsMember({0u, 1u, 2u, 4u, 8u, 16u});
    read->add_option("--temp-os", o.temp_os, "temperature oversampling (0, 1, 2, 4, 8, 16)")->check(ratios);
    read->add_option("--pres-os", o.pres_os, "pressure oversampling")->check(ratios);
    read->add_option("--hum-os", o.hum_os, "humidity oversampling")->check(ratios);
    read->add_option("--filter", o.filter, "IIR filter coefficient (0, 1, 3, 7, 15, 31, 63, 127)")
        ->check(CLI::IsMember({0u, 1u, 3u, 7u, 15u, 31u, 63u, 127u}));
    auto *heater = read->add_option("--heater", o.heater, "heater target and duration, TEMP:MS (default 320:150)");
    auto *no_gas = read->add_flag("--no-gas", o.no_gas, "skip the gas measurement");
    heater->excludes(no_gas);
    read->add_option("--ambient", o.ambient, "ambient temperature in °C for the heater")
        ->check(CLI::Range(-40.0, 85.0));
    read->add_option("--temp-offset", o.temp_offset, "°C the board adds to the sensor; humidity follows");
    read->add_option("--sea-level", o.sea_level, "sea-level pressure in hPa; adds the altitude")
        ->check(CLI::Range(300.0, 1200.0));
    read->add_option("--format", o.format, "text, json (one object per line) or csv")
        ->check(CLI::IsMember({"text", "json", "csv"}));

    CLI::App *info = app.add_subcommand("info", "identify the chip and print its calibration");
    add_bus_options(*info, o);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int shown = app.exit(e);
        return shown == 0 ? kOk : kUsage;
    }
    if (o.bus.empty() && o.spi.empty() && !o.simulate) {
        std::fprintf(stderr, "bme680: choose a sensor with --bus, --spi or --simulate\n");
        return kUsage;
    }
    try {
        return read->parsed() ? run_read(o) : run_info(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bme680: %s\n", e.what());
        return kIoError;
    }
} catch (const std::exception &e) {
    std::fprintf(stderr, "bme680: %s\n", e.what());
    return kIoError;
}
