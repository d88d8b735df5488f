// The bme680 module's native part: the sensor on Linux I2C, SPI or the
// simulated sensor behind a lock, its measurements as plain fields, and the
// air-quality estimate. The value types, the asynchronous interface and the
// exceptions are the Python package's (bme680/__init__.py).
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bme680/sim/simulated_sensor.hpp"
#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/fields.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/sample.hpp"
#include "bme680/station/time_format.hpp"
#include "bme680/version.h"

namespace py = pybind11;

namespace bme680::python {
namespace {

using station::Failure;

// The module's exception classes, defined in Python (bme680._errors).
py::object errors() {
    return py::module_::import("bme680._errors");
}

// By the kind of failure the sensor reported where there is one, else by the
// code the station gave it.
[[noreturn]] void raise(const Failure &f) {
    const int error_number = f.error_number;
    const py::object e = errors();
    py::object exc;
    if (error_number == EACCES || error_number == EPERM || f.code == station::kPermission) {
        exc = e.attr("PermissionError")(error_number == 0 ? EACCES : error_number, f.message);
    } else if (f.kind == ErrorKind::WrongChip) {
        exc = e.attr("WrongChipError")(f.message, f.chip_id);
    } else if (f.code == station::kNoDevice) {
        exc = e.attr("NoDeviceError")(error_number == 0 ? ENODEV : error_number, f.message);
    } else if (f.code == station::kNoData) {
        exc = e.attr("NoNewDataError")(f.message);
    } else if (f.code == station::kUsage) {
        throw py::value_error(f.message);
    } else {
        exc = e.attr("BusError")(error_number == 0 ? EIO : error_number, f.message);
    }
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    throw py::error_already_set();
}

// The bus as the sensor sees it, with the waits in short slices that look
// for Ctrl-C: a pending signal stops the measurement at once, and the
// Python exception it raised is what the caller gets. Simulated sensors can
// take their time in real time too, so that threads see the GIL released.
class InterruptibleBus final : public Bus {
public:
    InterruptibleBus(std::unique_ptr<Bus> inner, bool real_time) : inner_(std::move(inner)), real_time_(real_time) {}

    int8_t read(uint8_t a, uint8_t reg, uint8_t *data, uint16_t len) override {
        return interrupted_ || cancelled_ ? kInterrupted : inner_->read(a, reg, data, len);
    }
    int8_t write(uint8_t a, uint8_t reg, const uint8_t *data, uint16_t len) override {
        return interrupted_ || cancelled_ ? kInterrupted : inner_->write(a, reg, data, len);
    }
    void delay_ms(uint32_t ms) override {
        if (cancelled_) {
            return;
        }
        const bool simulated =
            dynamic_cast<sim::SimulatedSensor *>(inner_.get()) != nullptr;  // cancelled_ guards inner_
        if (simulated) {
            inner_->delay_ms(ms);  // the simulated sensor's own clock
        }
        if (simulated && !real_time_) {
            return;
        }
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        while (!interrupted_ && !cancelled_) {
            const auto now = clock::now();
            if (now >= end) {
                break;
            }
            std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
            const py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                interrupted_ = true;  // the exception stays set for the caller
                PyErr_Fetch(&type_, &value_, &trace_);
            }
        }
    }
    [[nodiscard]] bme680_bus_kind kind() const override { return inner_ ? inner_->kind() : BUS_I2C; }
    [[nodiscard]] BusError last_error() const override {
        if (interrupted_ || cancelled_ || !inner_) {
            return BusError{EINTR, "interrupted"};
        }
        return inner_->last_error();
    }
    void release() override {
        if (inner_) {
            inner_->release();
        }
    }

    [[nodiscard]] Bus &inner() const { return *inner_; }
    // Ends a running wait and fails every later transfer: the sensor is
    // being closed.
    void cancel() { cancelled_ = true; }
    // Lets go of the bus under the wrapper, once nothing uses it.
    void drop_inner() { inner_.reset(); }
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    // Raises the exception a signal handler raised during the last wait.
    void raise_if_interrupted() {
        if (interrupted_) {
            interrupted_ = false;
            PyErr_Restore(type_, value_, trace_);
            type_ = value_ = trace_ = nullptr;
            throw py::error_already_set();
        }
    }

private:
    static constexpr int8_t kInterrupted = -4;
    std::unique_ptr<Bus> inner_;
    bool real_time_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> cancelled_{false};
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *trace_ = nullptr;
};

// Settings with the tool's defaults and checks; a bad value is a ValueError
// that names it.
Settings make_settings(unsigned temperature_oversampling, unsigned pressure_oversampling,
                       unsigned humidity_oversampling, unsigned filter, bool gas, int heater_target_c, int heater_ms,
                       double ambient_c) {
    Settings s;
    s.temperature_oversampling = temperature_oversampling;
    s.pressure_oversampling = pressure_oversampling;
    s.humidity_oversampling = humidity_oversampling;
    s.filter = filter;
    s.gas = gas;
    const std::pair<const char *, unsigned> ratios[] = {{"temperature_oversampling", temperature_oversampling},
                                                        {"pressure_oversampling", pressure_oversampling},
                                                        {"humidity_oversampling", humidity_oversampling}};
    for (const auto &[name, ratio] : ratios) {
        if (oversampling_code(ratio) < 0) {
            throw py::value_error(std::string{name} + " is " + std::to_string(ratio) +
                                  ", not one of 0, 1, 2, 4, 8, 16");
        }
    }
    if (filter_code(filter) < 0) {
        throw py::value_error("filter is " + std::to_string(filter) + ", not one of 0, 1, 3, 7, 15, 31, 63, 127");
    }
    if (heater_target_c < 0 || heater_target_c > 1000) {
        throw py::value_error("heater_target_c is " + std::to_string(heater_target_c) +
                              ", not 0 to 1000 (the driver clamps it to 200 to 400)");
    }
    if (heater_ms < 0 || heater_ms > 65535) {
        throw py::value_error("heater_ms is " + std::to_string(heater_ms) +
                              ", not 0 to 65535 (the sensor heats for at most 4032)");
    }
    if (!(ambient_c >= -40 && ambient_c <= 85)) {
        throw py::value_error("ambient_c is " + std::to_string(ambient_c) + ", not -40 to 85");
    }
    s.heater_target_c = static_cast<uint16_t>(heater_target_c);
    s.heater_ms = static_cast<uint16_t>(heater_ms);
    s.ambient_c = static_cast<int8_t>(std::lround(ambient_c));
    return s;
}

// A sensor that several Python threads may share: every operation holds
// its lock, taken with the GIL released, and close() ends a running wait
// before it takes the lock. The wrapper bus outlives close() so that a
// late cancel() never reaches freed memory; the bus under it goes at once.
struct PySensor {
    station::OpenSensor open;
    InterruptibleBus *bus = nullptr;  // owned by open.bus, set once
    Settings defaults;                // for measure() without settings: the heater's ambient follows the sensor
    std::mutex lock;
};

// The sensor's lock, taken with the GIL released so that a thread inside
// measure() can go on; a closed sensor is a ValueError, as a closed file's.
class SensorLock {
public:
    explicit SensorLock(PySensor &s) : held_(s.lock, std::defer_lock) {
        {
            const py::gil_scoped_release release;
            held_.lock();
        }
        if (!s.open.sensor) {
            throw py::value_error("the sensor is closed");
        }
    }

private:
    std::unique_lock<std::mutex> held_;
};

void close_sensor(PySensor &s) {
    s.bus->cancel();
    const py::gil_scoped_release release;
    const std::lock_guard held(s.lock);
    s.open.sensor.reset();
    s.bus->drop_inner();
}

std::unique_ptr<PySensor> start(const station::SensorTarget &target, bool real_time, const std::string &fault) {
    auto s = std::make_unique<PySensor>();
    station::SensorTarget t = target;
    t.sim_fault = fault == "bus" ? "none" : fault;
    // The bus, then the sensor started behind the interruptible wrapper.
    if (auto f = station::open_bus(t, s->open)) {
        raise(*f);
    }
    auto wrapped = std::make_unique<InterruptibleBus>(std::move(s->open.bus), real_time);
    s->bus = wrapped.get();
    s->open.bus = std::move(wrapped);
    if (auto f = station::start_sensor(station::candidate_addresses(t), s->open)) {
        raise(*f);
    }
    if (fault == "bus") {
        if (auto *sim = dynamic_cast<sim::SimulatedSensor *>(&s->bus->inner())) {
            sim->fail_from(0);
        }
    }
    return s;
}

// Settings from the Python Settings' fields, in its order, with the checks
// and messages of make_settings.
using SettingsFields = std::tuple<unsigned, unsigned, unsigned, unsigned, bool, int, int, double>;

Settings settings_from(const SettingsFields &f) {
    return std::apply(make_settings, f);
}

// The heater as the driver and the sensor run it. A measurement carries
// these, and an estimate is for one of them.
std::pair<int, int> effective_heater(const Settings &s) {
    return {std::clamp<int>(s.heater_target_c, station::kHeaterMinC, station::kHeaterMaxC),
            std::min<int>(s.heater_ms, station::kHeaterMaxMs)};
}

std::chrono::system_clock::time_point time_from(double unix_s) {
    return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::milliseconds(std::llround(unix_s * 1000.0)))};
}

double unix_s(std::chrono::system_clock::time_point t) {
    return static_cast<double>(station::unix_ms(t)) / 1000.0;
}

std::optional<double> optional_float(const py::dict &d, const char *key) {
    if (!d.contains(key) || d[key].is_none()) {
        return std::nullopt;
    }
    return d[key].cast<double>();
}

// A sample from a Measurement's fields (time in Unix seconds), with the
// figures `read` derives from them.
station::Sample sample_from(const py::dict &d) {
    Measurement m;
    m.temperature_c = optional_float(d, "temperature_c");
    if (const auto hpa = optional_float(d, "pressure_hpa")) {
        m.pressure_pa = *hpa * 100.0;
    }
    m.humidity_pct = optional_float(d, "humidity_pct");
    m.gas_ohm = optional_float(d, "gas_ohm");
    m.gas_valid = d.contains("gas_valid") && d["gas_valid"].cast<bool>();
    m.heat_stable = d.contains("heat_stable") && d["heat_stable"].cast<bool>();
    station::Sample x = station::make_sample(m, time_from(d["time"].cast<double>()), station::Corrections{});
    x.air_quality_index = optional_float(d, "air_quality_index");
    x.air_quality_static_index = optional_float(d, "air_quality_static_index");
    x.air_quality_confidence = optional_float(d, "air_quality_confidence");
    x.voc_equivalent_ppm = optional_float(d, "voc_equivalent_ppm");
    x.co2_equivalent_ppm = optional_float(d, "co2_equivalent_ppm");
    return x;
}

// The measured fields of a sample, as the Python Measurement takes them.
py::dict fields_of(const station::Sample &x, const Settings &used) {
    py::dict d;
    d["time"] = unix_s(x.time);
    d["temperature_c"] = x.temperature_c;
    d["pressure_hpa"] = x.pressure_hpa;
    d["humidity_pct"] = x.humidity_pct;
    d["gas_ohm"] = x.gas_ohm;
    d["gas_valid"] = x.gas_valid;
    d["heat_stable"] = x.heat_stable;
    if (used.gas) {
        const auto [target_c, ms] = effective_heater(used);
        d["heater_target_c"] = target_c;
        d["heater_ms"] = ms;
    } else {
        d["heater_target_c"] = py::none();
        d["heater_ms"] = py::none();
    }
    return d;
}

// The sample with the keys and the rounding of `bme680 read --format json`:
// numbers with decimals are floats, whole ones (gas, index) ints, absent
// ones None, whatever the values.
py::dict as_dict(const station::Sample &x, const std::optional<std::string> &status) {
    py::dict d;
    d["time"] = station::rfc3339_ms(x.time);
    for (const station::Field &f : station::kFields) {
        const std::optional<double> v = station::rounded(f, x);
        if (f.optional_key && !v) {
            continue;  // as the JSON API leaves it out
        }
        d[f.key] = !v                ? py::object(py::none())
                   : f.decimals == 0 ? py::object(py::int_(std::llround(*v)))
                                     : py::object(py::float_(*v));
        if (f.value == &station::Sample::gas_ohm) {
            d["gas_valid"] = x.gas_valid;
            d["heat_stable"] = x.heat_stable;
        }
    }
    d[station::kStatusKey] = status ? py::object(py::str(*status)) : py::object(py::none());
    return d;
}

// The estimate for one sensor and heater setting, with its state file when
// one is named.
struct PyAirQuality {
    PyAirQuality(std::string state, std::optional<double> window_s) : path(std::move(state)), tracker(path, window_s) {}
    std::string path;
    station::AirQualityTracker tracker;
    std::pair<int, int> heater;
};

int64_t now_ms() {
    return station::unix_ms(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace bme680::python

PYBIND11_MODULE(_bme680, m) {
    using namespace bme680;
    using namespace bme680::python;
    m.doc() = "The native part of the bme680 module; use the bme680 package.";
    m.attr("version") = BME680_VERSION;
    m.attr("heater_limits") = py::make_tuple(station::kHeaterMinC, station::kHeaterMaxC, station::kHeaterMaxMs);

    m.def(
        "check_settings",
        [](const SettingsFields &f) {
            const Settings s = settings_from(f);
            return effective_heater(s);
        },
        "Checks settings as measure() takes them; returns the heater as the sensor runs it.");
    m.def(
        "heater_warnings",
        [](int target_c, int ms) { return station::heater_warnings(target_c, ms, "heater_target_c", "heater_ms"); },
        "The warnings for a heater beyond what the driver and the sensor run, as the tool gives them.");
    m.def("dew_point_c", &station::dew_point_c, "Dew point in degC (Magnus form), as `read` derives it.");
    m.def(
        "as_dict",
        [](const py::dict &fields, const std::optional<std::string> &status) {
            return as_dict(sample_from(fields), status);
        },
        "A measurement's fields with the keys and rounding of `bme680 read --format json`.");

    py::class_<PySensor>(m, "Sensor", "A sensor behind a lock; the bme680 package's Sensor wraps it.")
        .def_static(
            "i2c",
            [](const py::object &bus, const py::object &address) {
                station::SensorTarget t;
                t.kind = station::SensorTarget::Kind::I2c;
                t.bus = py::str(bus);
                if (!py::isinstance<py::str>(address) || address.cast<std::string>() != "auto") {
                    uint8_t a = 0;
                    const std::string text = py::isinstance<py::int_>(address) ? std::to_string(address.cast<int>())
                                                                               : address.cast<std::string>();
                    if (auto wrong = station::parse_i2c_address("address", text, a)) {
                        throw py::value_error(*wrong);
                    }
                    t.address = a;
                }
                return start(t, false, "none");
            },
            py::arg("bus"), py::arg("address"))
        .def_static(
            "spi",
            [](const std::string &path, int mode, int speed_hz) {
                if (mode != 0 && mode != 3) {
                    throw py::value_error("mode is " + std::to_string(mode) + ", not 0 or 3");
                }
                if (speed_hz < 1000 || speed_hz > 10000000) {
                    throw py::value_error("speed_hz is " + std::to_string(speed_hz) + ", not 1000 to 10000000");
                }
                station::SensorTarget t;
                t.kind = station::SensorTarget::Kind::Spi;
                t.spi_path = path;
                t.spi = linux_bus::SpiOptions{static_cast<uint8_t>(mode), static_cast<uint32_t>(speed_hz)};
                return start(t, false, "none");
            },
            py::arg("path"), py::arg("mode"), py::arg("speed_hz"))
        .def_static(
            "simulated",
            [](bool real_time, const std::string &fault) {
                if (fault != "none" && fault != "no-data" && fault != "wrong-chip" && fault != "bus") {
                    throw py::value_error("fault is '" + fault + "', not none, no-data, wrong-chip or bus");
                }
                station::SensorTarget t;
                t.kind = station::SensorTarget::Kind::Simulated;
                return start(t, real_time, fault);
            },
            py::arg("real_time"), py::arg("fault"))
        .def(
            "measure",
            [](PySensor &s, const std::optional<SettingsFields> &settings) {
                const std::optional<Settings> asked =
                    settings ? std::optional<Settings>(settings_from(*settings)) : std::nullopt;
                const SensorLock held(s);
                const Settings use = asked.value_or(s.defaults);
                const auto time = std::chrono::system_clock::now();
                Result<Measurement> result = Error{};
                {
                    const py::gil_scoped_release release;  // the wait lets other threads run
                    result = s.open.sensor->measure(use);
                    s.open.bus->release();
                }
                s.bus->raise_if_interrupted();
                if (s.bus->cancelled()) {
                    throw py::value_error("the sensor was closed during the measurement");
                }
                if (!result) {
                    const Error &e = result.error();
                    raise(station::failure_for(e, s.open));
                }
                station::follow_ambient(s.defaults, result.value());
                return fields_of(station::make_sample(result.value(), time, station::Corrections{}), use);
            },
            py::arg("settings"))
        .def("info",
             [](PySensor &s) {
                 const SensorLock held(s);
                 const bme680_device &d = s.open.sensor->device();
                 py::dict calibration;
                 for (const auto &[name, value] : station::calibration_table(d.calib)) {
                     calibration[name] = value;
                 }
                 py::dict out;
                 out["chip_id"] = static_cast<int>(d.chip_id);
                 out["bus"] = s.open.bus_name;
                 out["address"] =
                     s.open.bus->kind() == BUS_SPI ? py::object(py::none()) : py::object(py::int_(s.open.address));
                 out["calibration"] = calibration;
                 return out;
             })
        .def("close", &close_sensor)
        .def_property_readonly("closed", [](PySensor &s) {
            const py::gil_scoped_release release;
            const std::lock_guard held(s.lock);
            return !s.open.sensor;
        });

    py::class_<PyAirQuality>(m, "AirQuality", "The estimate; the bme680 package's AirQuality wraps it.")
        .def_static(
            "open",
            [](PySensor &sensor, const std::optional<SettingsFields> &settings, const std::optional<std::string> &state,
               std::optional<double> window_days) {
                if (window_days && !(*window_days * 86400 >= air_quality::kMinWindowS &&
                                     *window_days * 86400 <= air_quality::kMaxWindowS)) {
                    throw py::value_error("window_days is " + std::to_string(*window_days) + ", not 1 to 90 days");
                }
                const Settings use = settings ? settings_from(*settings) : Settings{};
                auto a = std::make_unique<PyAirQuality>(
                    state.value_or(""), window_days ? std::optional<double>(*window_days * 86400) : std::nullopt);
                a->heater = effective_heater(use);
                const SensorLock held(sensor);
                std::string warning = a->tracker.start(sensor.open.sensor->device().calib, use, now_ms());
                return py::make_tuple(py::cast(std::move(a)), state ? warning : std::string{});
            },
            py::arg("sensor"), py::arg("settings"), py::arg("state"), py::arg("window_days"),
            "The estimate and the warning of its state file (empty when it was restored or there is none).")
        .def_property_readonly("heater", [](const PyAirQuality &a) { return a.heater; })
        .def(
            "update",
            [](PyAirQuality &a, const py::dict &fields) -> py::dict {
                station::Sample x = sample_from(fields);
                a.tracker.apply(x, true);
                py::dict out;
                out["air_quality_index"] = x.air_quality_index;
                out["air_quality_static_index"] = x.air_quality_static_index;
                out["air_quality_confidence"] = x.air_quality_confidence
                                                    ? py::object(py::int_(std::lround(*x.air_quality_confidence)))
                                                    : py::object(py::none());
                out["voc_equivalent_ppm"] = x.voc_equivalent_ppm;
                out["co2_equivalent_ppm"] = x.co2_equivalent_ppm;
                out["air_quality_status"] = x.air_quality_status
                                                ? py::object(py::str(air_quality::status_name(*x.air_quality_status)))
                                                : py::object(py::none());
                return out;
            },
            py::arg("fields"))
        .def_property_readonly("index",
                               [](const PyAirQuality &a) -> std::optional<double> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? std::optional<double>(e->index) : std::nullopt;
                               })
        .def_property_readonly("status",
                               [](const PyAirQuality &a) -> std::optional<std::string> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? std::optional<std::string>(air_quality::status_name(e->status))
                                            : std::nullopt;
                               })
        .def_property_readonly("band",
                               [](const PyAirQuality &a) -> std::optional<std::string> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? std::optional<std::string>(air_quality::band_name(e->band))
                                            : std::nullopt;
                               })
        .def_property_readonly("baseline_ohm",
                               [](const PyAirQuality &a) -> std::optional<double> {
                                   const auto &b = a.tracker.estimator().baseline();
                                   return b ? std::optional<double>(std::exp(b->reference)) : std::nullopt;
                               })
        .def_property_readonly("confidence",
                               [](const PyAirQuality &a) -> std::optional<int> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? std::optional<int>(e->confidence) : std::nullopt;
                               })
        .def_property_readonly("static_index",
                               [](const PyAirQuality &a) -> std::optional<double> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? e->static_index : std::nullopt;
                               })
        .def_property_readonly("voc_equivalent_ppm",
                               [](const PyAirQuality &a) -> std::optional<double> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? e->voc_ppm : std::nullopt;
                               })
        .def_property_readonly("co2_equivalent_ppm",
                               [](const PyAirQuality &a) -> std::optional<double> {
                                   const auto &e = a.tracker.estimator().last();
                                   return e ? e->co2_ppm : std::nullopt;
                               })
        .def_property_readonly("window_days",
                               [](const PyAirQuality &a) { return a.tracker.estimator().window_s() / 86400; })
        .def("save", [](PyAirQuality &a) {
            if (a.path.empty()) {
                throw py::value_error("this AirQuality has no state file: make it with state=PATH");
            }
            if (auto wrong = a.tracker.save(now_ms(), true)) {
                const py::object e = py::module_::import("builtins").attr("OSError")(*wrong);
                PyErr_SetObject(e.get_type().ptr(), e.ptr());
                throw py::error_already_set();
            }
        });
}
