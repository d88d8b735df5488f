// bme680: read a BME680 over Linux I2C or SPI, or a simulated one.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "bme680/sim/simulated_sensor.hpp"
#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/file_lock.hpp"
#include "bme680/station/pipeline.hpp"
#include "bme680/version.h"
#include "cli/command_options.hpp"
#include "cli/output.hpp"
#include "cli/replay.hpp"
#include "cli/serve.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library
using outlets::Format;
using outlets::header_line;
using outlets::sample_line;
namespace {

// The signal handler may interrupt the program at any point, and volatile sig_atomic_t is a type
// the language lets it write. It goes from 0 to 1 and is not reset.
volatile std::sig_atomic_t g_stop = 0;
// The clock that read sleeps on between samples, woken by the signals that end it.
SteadyClock *g_clock = nullptr;

void on_signal(int /*signal*/) {
    // The flag is set before the wake, so that a sleeper that wakes up finds it set.
    g_stop = 1;
    // A replay installs the same handlers but has no clock to sleep on, so the pointer is still
    // null there.
    if (g_clock != nullptr) {
        g_clock->wake();
    }
}

// Called only once the sensor is open. Until then these signals have their usual effect and end
// the process at once, without a last save.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleep between samples ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// What the options of one read come to. parse_read() fills all but the window, which
// check_state_option() adds afterwards, because it has to know whether gas is measured.
struct ReadPlan {
    Settings settings;
    Corrections corrections;
    Schedule schedule;
    Format format = Format::Text;
    std::optional<double> aq_window_s;
};

std::optional<Failure> parse_read(const Options &o, ReadPlan &plan) {
    if (auto f = parse_measurement(o, plan.settings, plan.corrections)) {
        return f;
    }
    const auto count = parse_integer("--count", o.count, kCountLimits);
    if (!count) {
        return count.error();
    }
    // A count of 0 is passed on as it is and means to run until interrupted.
    plan.schedule.count = static_cast<uint64_t>(count.value());
    if (auto f = parse_seconds("--interval", o.interval, kIntervalLimits, plan.schedule.period)) {
        return f;
    }
    // The option's own check lets just four words through, so the last branch stands for "text".
    plan.format = o.format == "json"     ? Format::Json
                  : o.format == "csv"    ? Format::Csv
                  : o.format == "influx" ? Format::Influx
                                         : Format::Text;
    return std::nullopt;
}

// The sensor the bus options name, opened and started.
std::optional<Failure> open_named_sensor(const Options &o, OpenSensor &sensor) {
    SensorTarget target;
    if (auto f = parse_target(o, target)) {
        return f;
    }
    return open_sensor(target, sensor);
}

// What read does with each measurement, live or replayed: the sample
// finished (station::SamplePipeline), the state saved when due, and the line
// written.
class ReadOutput {
public:
    // Copies the window, the altitude choice and more out of the plan, so the plan must be
    // complete before this is built. It also keeps a reference to the plan, which has to outlive
    // it.
    ReadOutput(const Options &o, ReadPlan &plan)
        : plan_(plan),
          pipeline_(plan.settings, plan.corrections),
          tracker_(o.state, plan.aq_window_s),
          with_altitude_(plan.corrections.sea_level_hpa.has_value()),
          replay_(!o.replay.empty()) {
        tracker_.set_estimates(!o.no_estimates);
    }

    // Has to run before the first add(): it restores the baseline that later samples build on and
    // writes the header that goes above them. Trouble with the state is only a warning, but output
    // that cannot be written ends the run.
    std::optional<Failure> begin(const bme680_calibration &calibration, std::chrono::system_clock::time_point now) {
        if (plan_.settings.gas) {
            for (const std::string &warning : tracker_.start(calibration, plan_.settings, unix_ms(now))) {
                warn(warning);
            }
        }
        return write_stdout(header_line(plan_.format, with_altitude_));
    }

    // The settings for the next measurement: the heater's ambient follows the sensor.
    [[nodiscard]] Settings next_settings() const { return pipeline_.next_settings(); }

    std::optional<Failure> add(const Settings &used, const Measurement &m, std::chrono::system_clock::time_point time) {
        // Without gas the pipeline gets no tracker, so the sample is finished without an
        // air-quality estimate and nothing is saved.
        const Sample sample = pipeline_.finish(used, m, time, plan_.settings.gas ? &tracker_ : nullptr);
        if (plan_.settings.gas) {
            // A replay saves on the log's schedule, flushed to disk only at the end.
            if (auto wrong = tracker_.save(unix_ms(time), false, !replay_)) {
                warn(wrong->message);
            }
        }
        return write_stdout(sample_line(plan_.format, sample, with_altitude_));
    }

    // The last save, at the end: a baseline that cannot be kept is a failure.
    std::optional<Failure> end(std::chrono::system_clock::time_point now) { return tracker_.save(unix_ms(now), true); }

private:
    ReadPlan &plan_;
    SamplePipeline pipeline_;
    AirQualityTracker tracker_;
    bool with_altitude_;
    bool replay_;
};

// Uses settings.gas, so parse_read() must have run before. It also has to come before the lock is
// taken, since the default state folder may not exist until now.
std::optional<Failure> check_state_option(const Options &o, ReadPlan &plan) {
    if (!o.state.empty() && !plan.settings.gas) {
        return Failure{kUsage, "--state keeps the air-quality baseline, which needs the gas reading: drop --no-gas"};
    }
    // Folders are made for the default path only, whether it came from a bare --state or was typed
    // out. For any other path the user is expected to have the folder.
    if (o.state == default_state_path(false)) {
        if (auto f = make_state_folder(o.state)) {
            return f;
        }
    }
    return parse_aq_window(o, plan.settings.gas, plan.aq_window_s);
}

// The log's samples become the simulated sensor's conditions, one
// measurement each at the log's own time, as fast as they compute.
int run_replay(const Options &o, ReadPlan &plan) {
    std::ifstream in(o.replay);
    if (!in) {
        return finish(Failure{kNoInput, "--replay: cannot open " + o.replay + ": " + std::strerror(errno)});
    }
    LogReader reader(in, o.replay);
    LoggedSample logged;
    // The first sample is read ahead of everything else, because its time starts the tracker.
    // next() returns false both at the end and on a bad line; error() tells the two apart, and an
    // empty one here means a log without samples.
    if (!reader.next(logged)) {
        return finish(reader.error().empty() ? Failure{kDataError, "--replay: " + o.replay + " holds no samples"}
                                             : Failure{kDataError, "--replay: " + reader.error()});
    }
    SensorTarget target;
    target.kind = SensorTarget::Kind::Simulated;
    OpenSensor sensor;
    if (auto f = open_sensor(target, sensor)) {
        return finish(*f);
    }
    // The simulated target chosen above makes this cast hold. If it did not, the reference form
    // would throw, and main() would report that.
    auto &sim = dynamic_cast<sim::SimulatedSensor &>(*sensor.bus);
    install_signal_handlers();
    ReadOutput output(o, plan);
    if (auto f = output.begin(sensor.sensor->device().calib, logged.time)) {
        return finish(*f);
    }
    // Lives across the whole loop, which is how a value missing from one sample is carried over
    // from an earlier one. Until the log first gives a value, the defaults of Conditions apply.
    sim::Conditions c;
    const auto gas_reach = sim.gas_reach_ohm();
    auto last_time = logged.time;
    do {
        // A value the log lacks keeps the one before it; the reader refused
        // values beyond the sensor's range, and a resistance beyond what the
        // simulated sensor's gas ranges express is an invalid gas reading.
        c.temperature_c = logged.temperature_c.value_or(c.temperature_c);
        // The log has hectopascals and the simulation takes pascals: 1013.25 becomes 101325.
        c.pressure_pa = logged.pressure_hpa ? *logged.pressure_hpa * 100.0 : c.pressure_pa;
        c.humidity_pct = logged.humidity_pct.value_or(c.humidity_pct);
        // Must be set before the next line, which relies on it to know that the logged resistance
        // exists and is within reach. An invalid one leaves the last good resistance in c.
        c.gas_valid = logged.gas_ohm && *logged.gas_ohm >= gas_reach.first && *logged.gas_ohm <= gas_reach.second;
        c.gas_ohm = c.gas_valid ? *logged.gas_ohm : c.gas_ohm;
        sim.set_conditions(c);
        // Asked for anew on each pass, since the heater's ambient depends on the sample that add()
        // finished before.
        const Settings use = output.next_settings();
        const auto m = sensor.sensor->measure(use);
        if (!m) {
            return finish(failure_for(m.error(), sensor));
        }
        Measurement got = m.value();
        // The simulated chip can only express resistance in its own steps. When the reader does
        // not accept the measured value as the logged one, the gas reading is dropped, so that a
        // wrong number reaches neither the output nor the baseline.
        if (logged.gas_ohm && !reader.reproduced(logged.gas_ohm, got.gas_valid ? got.gas_ohm : std::nullopt)) {
            got.gas_ohm.reset();
            got.gas_valid = false;
        }
        if (auto f = output.add(use, got, logged.time)) {
            return finish(*f);
        }
        // Kept apart from logged, because the next() that ends the loop may have touched it. The
        // stop flag is tested first, so an interrupted replay reads no further sample.
        last_time = logged.time;
    } while (g_stop == 0 && reader.next(logged));
    if (const std::string told = reader.unreproduced(); !told.empty()) {
        warn(told);
    }
    // A log that turns bad midway still keeps the baseline learned up to that point. The exit code
    // stays that of the bad log, so a failed save is only a warning here.
    if (!reader.error().empty()) {
        if (auto unsaved = output.end(last_time)) {
            warn(unsaved->message);
        }
        return finish(Failure{kDataError, "--replay: " + reader.error()});
    }
    const auto f = output.end(last_time);
    return f ? finish(*f) : kOk;
}

// Checks run from cheap to costly: first the options, then the state file and its lock, and the
// sensor last. A usage error is therefore reported without touching the device.
int run_read(const Options &o) {
    ReadPlan plan;
    if (auto f = parse_read(o, plan)) {
        return finish(*f);
    }
    if (auto f = check_state_option(o, plan)) {
        return finish(*f);
    }
    // A service or another read on the same state would overwrite each
    // other's baseline.
    FileLock state_lock;
    if (!o.state.empty()) {
        auto lock = FileLock::take(o.state, "the state file");
        if (lock) {
            // Moved to the outer variable so that the lock is held until this function returns,
            // and so covers the last save as well.
            state_lock = std::move(lock.value());
        } else if (lock.failure().error_number != ENOENT) {  // no folder: the save says so
            return finish(lock.failure());
        }
    }
    if (!o.replay.empty()) {
        return run_replay(o, plan);
    }
    OpenSensor sensor;
    if (auto f = open_named_sensor(o, sensor)) {
        return finish(*f);
    }
    static SteadyClock clock;  // lives as long as the handlers that wake it
    // Set before the handlers are installed, so a signal that arrives right away already finds the
    // clock to wake.
    g_clock = &clock;
    install_signal_handlers();
    ReadOutput output(o, plan);
    if (auto f = output.begin(sensor.sensor->device().calib, std::chrono::system_clock::now())) {
        return finish(*f);
    }
    // The first callback tells the loop when to stop, the second takes one sample. A Failure
    // returned by the second comes back as the result of the run.
    const auto failed = run_fixed_rate(
        clock, plan.schedule, [] { return g_stop != 0; },
        [&]() -> std::optional<Failure> {
            const Settings use = output.next_settings();
            // Taken before measuring, so a sample carries the time its measurement began, not the
            // time it was ready.
            const auto time = std::chrono::system_clock::now();
            const auto m = sensor.sensor->measure(use);
            if (!m) {
                return failure_for(m.error(), sensor);
            }
            return output.add(use, m.value(), time);
        });
    // Runs after a failure or a signal too, so what was learned before is not lost. If both the
    // run and this save fail, the run's failure sets the exit code.
    const auto saved = output.end(std::chrono::system_clock::now());
    if (failed) {
        return finish(*failed);
    }
    return saved ? finish(*saved) : kOk;
}

// `air-quality reset`: forgets the learned baseline.
int run_air_quality_reset(const Options &o) {
    // Not under a running service, which would write it back.
    auto lock = FileLock::take(o.state, "the state file");
    if (!lock && lock.failure().error_number != ENOENT) {  // no folder: nothing to forget
        return finish(lock.failure());
    }
    // A file that is already gone counts as success, so a second reset also ends with 0. The lock,
    // if it was taken, is held until the function returns and so spans the removal.
    if (::unlink(o.state.c_str()) != 0 && errno != ENOENT) {
        return finish(Failure{code_for_errno(errno),
                              "air-quality reset: cannot remove " + o.state + ": " + std::strerror(errno)});
    }
    return kOk;
}

int run_info(const Options &o) {
    OpenSensor sensor;
    if (auto f = open_named_sensor(o, sensor)) {
        return finish(*f);
    }
    const bme680_device &d = sensor.sensor->device();
    const bme680_calibration &k = d.calib;
    // The report is collected first and written in one go, so there is a single place where output
    // can fail.
    std::ostringstream out;
    out << "chip: BME680 (identification " << hex_byte(d.chip_id) << ")\n";
    out << "bus: " << sensor.bus_name << "\n";
    // SPI selects the chip by its device path, so there is no address to show.
    if (sensor.bus->kind() != BUS_SPI) {
        out << "address: " << hex_byte(sensor.address) << "\n";
    }
    out << "calibration:\n";
    for (const auto &[name, value] : calibration_table(k)) {
        char line[64];
        // Names are padded to 11 columns to line the values up, and snprintf cuts an overlong line
        // at the buffer's end.
        std::snprintf(line, sizeof line, "  %-11s %d\n", name, value);
        out << line;
    }
    const auto f = write_stdout(out.str());
    return f ? finish(*f) : kOk;
}

}  // namespace

// Sets up the command line, parses it and hands over to the chosen command. The subcommands write
// to the same Options object; that works because exactly one of them is required, so they cannot
// overwrite each other's values.
int run(int argc, char **argv) {
    CLI::App app{"Reads a BME680 environmental sensor over Linux I2C or SPI.", "bme680"};
    app.set_version_flag("--version", "bme680 " BME680_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 64 usage error, 65 bad replay log, 66 replay log missing, 69 no device or wrong chip, "
        "71 cannot listen (serve),\n"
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
    add_state_option(*read, o);
    auto *replay = read->add_option("--replay", o.replay,
                                    "replay a log of read's JSON Lines or CSV through the simulated sensor, at the "
                                    "log's own times, as fast as it computes");
    // get_option() throws for a name it does not know, so this loop has to stay below the calls
    // that add these options.
    for (const char *name : {"--bus", "--spi", "--simulate", "--count", "--interval"}) {
        replay->excludes(read->get_option(name));
    }

    CLI::App *air = app.add_subcommand("air-quality", "manage the learned air-quality baseline");
    air->require_subcommand(1);
    CLI::App *reset = air->add_subcommand("reset", "forget the baseline: the next start learns from scratch");
    // The option itself must be typed, though its value may be left out, so a bare reset does not
    // delete the default baseline.
    reset->add_option("--state", o.state, "the state file to forget; without a value, the default")
        ->required()
        ->expected(0, 1)
        ->default_str(default_state_path(false));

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
        // Help and version text goes through the same checked write as samples, so a closed or
        // full output gives a failure code.
        if (auto f = write_stdout(out.str())) {
            return finish(*f);
        }
        std::fputs(err.str().c_str(), stderr);
        // CLI11 has its own codes for the various parse errors; all of them become the one usage
        // code.
        return shown == 0 ? kOk : kUsage;
    }
    if (serve->parsed()) {
        return run_serve(o, so, argv);
    }
    if (reset->parsed()) {
        return run_air_quality_reset(o);
    }
    // The parse has made sure that a subcommand was given, so info is the only one left here.
    return read->parsed() ? run_read(o) : run_info(o);
}

}  // namespace bme680::tool

int main(int argc, char **argv) {
    // Comes before run(), which opens files and devices: the system hands out the lowest free
    // descriptor, and that could be a standard one if it had been closed.
    bme680::tool::guard_standard_descriptors();
    try {
        return bme680::tool::run(argc, argv);
    } catch (const std::exception &e) {
        // Catches what no Failure describes, such as an exception from a library, and ends with
        // the I/O error code, 74.
        std::fprintf(stderr, "bme680: %s\n", e.what());
        return bme680::station::kIoError;
    }
}
