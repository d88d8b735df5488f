// The bme680 module's native part: the sensor on Linux I2C, SPI or the
// simulated sensor, its settings, measurements and errors.
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "air_quality_tracker.hpp"
#include "bme680/sim/simulated_sensor.hpp"
#include "derived.hpp"
#include "formats.hpp"
#include "numbers.hpp"
#include "open_sensor.hpp"

namespace py = pybind11;

namespace bme680::python {
namespace {

using tool::Failure;

// The module's exception classes, defined in Python (bme680._errors).
py::object errors() {
    return py::module_::import("bme680._errors");
}

[[noreturn]] void raise(const Failure &f, int error_number = 0, int chip_id = -1) {
    const py::object e = errors();
    py::object exc;
    if (error_number == EACCES || error_number == EPERM || f.code == tool::kPermission) {
        exc = e.attr("PermissionError")(error_number == 0 ? EACCES : error_number, f.message);
    } else if (chip_id >= 0) {
        exc = e.attr("WrongChipError")(f.message, chip_id);
    } else if (f.code == tool::kNoDevice) {
        exc = e.attr("NoDeviceError")(f.message);
    } else if (f.code == tool::kNoData) {
        exc = e.attr("NoNewDataError")(f.message);
    } else if (f.code == tool::kUsage) {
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
        return interrupted_ ? kInterrupted : inner_->read(a, reg, data, len);
    }
    int8_t write(uint8_t a, uint8_t reg, const uint8_t *data, uint16_t len) override {
        return interrupted_ ? kInterrupted : inner_->write(a, reg, data, len);
    }
    void delay_ms(uint32_t ms) override {
        const bool simulated = dynamic_cast<sim::SimulatedSensor *>(inner_.get()) != nullptr;
        if (simulated) {
            inner_->delay_ms(ms);  // the simulated sensor's own clock
        }
        if (simulated && !real_time_) {
            return;
        }
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        while (!interrupted_) {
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
    [[nodiscard]] bme680_bus_kind kind() const override { return inner_->kind(); }
    [[nodiscard]] BusError last_error() const override {
        return interrupted_ ? BusError{EINTR, "interrupted"} : inner_->last_error();
    }
    void release() override { inner_->release(); }

    [[nodiscard]] Bus &inner() const { return *inner_; }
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

struct PySensor {
    tool::OpenSensor open;
    InterruptibleBus *bus = nullptr;  // owned by open.bus
    std::string kind;
    Settings defaults;  // for measure() without settings: the heater's ambient follows the sensor

    void check_open() const {
        if (!open.sensor) {
            throw py::value_error("the sensor is closed");
        }
    }
};

std::unique_ptr<PySensor> start(const tool::SensorTarget &target, bool real_time, const std::string &fault) {
    auto s = std::make_unique<PySensor>();
    tool::SensorTarget t = target;
    t.sim_fault = fault == "bus" ? "none" : fault;
    // The bus, then the sensor started behind the interruptible wrapper.
    if (auto f = tool::open_bus(t, s->open)) {
        raise(*f);
    }
    auto wrapped = std::make_unique<InterruptibleBus>(std::move(s->open.bus), real_time);
    s->bus = wrapped.get();
    s->open.bus = std::move(wrapped);
    if (auto f = tool::start_sensor(tool::candidate_addresses(t), s->open)) {
        // A single address whose chip is another keeps the sensor that read its byte.
        const bool wrong_chip = s->open.sensor && s->open.sensor->device().chip_id != 0 &&
                                s->open.sensor->device().chip_id != BME680_CHIP_ID;
        raise(*f, s->open.bus->last_error().error_number, wrong_chip ? s->open.sensor->device().chip_id : -1);
    }
    if (fault == "bus") {
        if (auto *sim = dynamic_cast<sim::SimulatedSensor *>(&s->bus->inner())) {
            sim->fail_from(0);
        }
    }
    return s;
}

// The sample with the derived figures, as `read` makes it.
py::dict as_dict(const tool::Sample &x) {
    py::dict d;
    const auto opt = [](const std::optional<double> &v, int decimals) -> py::object {
        if (!v) {
            return py::none();
        }
        if (decimals == 0) {
            return py::int_(std::llround(*v));
        }
        const double scale = std::pow(10.0, decimals);
        return py::float_(std::round(*v * scale) / scale);
    };
    d["time"] = tool::rfc3339_ms(x.time);
    d["temperature_c"] = opt(x.temperature_c, 2);
    d["pressure_hpa"] = opt(x.pressure_hpa, 2);
    d["humidity_pct"] = opt(x.humidity_pct, 3);
    d["gas_ohm"] = opt(x.gas_ohm, 0);
    d["gas_valid"] = x.gas_valid;
    d["heat_stable"] = x.heat_stable;
    d["dew_point_c"] = opt(x.dew_point_c, 2);
    d["air_quality_index"] = opt(x.air_quality_index, 0);
    d["air_quality_status"] = x.air_quality_status
                                  ? py::object(py::str(air_quality::status_name(*x.air_quality_status)))
                                  : py::object(py::none());
    return d;
}

// The estimate for one sensor, with its state file when one is named.
struct PyAirQuality {
    explicit PyAirQuality(std::string state) : path(std::move(state)), tracker(path) {}
    std::string path;
    tool::AirQualityTracker tracker;
};

int64_t now_ms() {
    return tool::unix_ms(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace bme680::python

PYBIND11_MODULE(_bme680, m) {
    using namespace bme680;
    using namespace bme680::python;
    m.doc() = "The native part of the bme680 module; use the bme680 package.";

    py::class_<Settings>(m, "Settings", R"doc(Measurement settings, with the tool's defaults.

Oversampling ratios are 0 (skip), 1, 2, 4, 8 or 16; the IIR filter
coefficient is 0, 1, 3, 7, 15, 31, 63 or 127; the heater heats the gas
sensor to heater_target_c (200 to 400 used) for heater_ms (at most 4032
used); ambient_c is the room temperature the heater computation assumes.
A value outside these raises ValueError naming it.)doc")
        .def(py::init(&make_settings), py::kw_only(), py::arg("temperature_oversampling") = 2,
             py::arg("pressure_oversampling") = 4, py::arg("humidity_oversampling") = 1, py::arg("filter") = 3,
             py::arg("gas") = true, py::arg("heater_target_c") = 320, py::arg("heater_ms") = 150,
             py::arg("ambient_c") = 25.0)
        .def_readonly("temperature_oversampling", &Settings::temperature_oversampling)
        .def_readonly("pressure_oversampling", &Settings::pressure_oversampling)
        .def_readonly("humidity_oversampling", &Settings::humidity_oversampling)
        .def_readonly("filter", &Settings::filter)
        .def_readonly("gas", &Settings::gas)
        .def_readonly("heater_target_c", &Settings::heater_target_c)
        .def_readonly("heater_ms", &Settings::heater_ms)
        .def_property_readonly("ambient_c", [](const Settings &s) { return static_cast<int>(s.ambient_c); })
        .def("__repr__", [](const Settings &s) {
            return "Settings(temperature_oversampling=" + std::to_string(s.temperature_oversampling) +
                   ", pressure_oversampling=" + std::to_string(s.pressure_oversampling) +
                   ", humidity_oversampling=" + std::to_string(s.humidity_oversampling) +
                   ", filter=" + std::to_string(s.filter) + ", gas=" + (s.gas ? "True" : "False") +
                   ", heater_target_c=" + std::to_string(s.heater_target_c) +
                   ", heater_ms=" + std::to_string(s.heater_ms) + ", ambient_c=" + std::to_string(s.ambient_c) + ")";
        });

    py::class_<tool::Sample>(m, "Measurement", R"doc(One measurement.

temperature_c (°C), pressure_hpa and pressure_pa, humidity_pct (%RH) and
dew_point_c (°C) are None when their quantity was skipped; gas_ohm is None
unless the gas reading is valid and the heater reached its target; time is
when the measurement started, an aware UTC datetime. air_quality_index and
air_quality_status are None until an AirQuality took the measurement.)doc")
        .def_readonly("temperature_c", &tool::Sample::temperature_c)
        .def_readonly("pressure_hpa", &tool::Sample::pressure_hpa)
        .def_property_readonly("pressure_pa",
                               [](const tool::Sample &s) -> std::optional<double> {
                                   if (!s.pressure_hpa) {
                                       return std::nullopt;
                                   }
                                   return std::round(*s.pressure_hpa * 100.0);
                               })
        .def_readonly("humidity_pct", &tool::Sample::humidity_pct)
        .def_readonly("gas_ohm", &tool::Sample::gas_ohm)
        .def_readonly("gas_valid", &tool::Sample::gas_valid)
        .def_readonly("heat_stable", &tool::Sample::heat_stable)
        .def_readonly("dew_point_c", &tool::Sample::dew_point_c)
        .def_readonly("air_quality_index", &tool::Sample::air_quality_index)
        .def_property_readonly("air_quality_status",
                               [](const tool::Sample &s) -> std::optional<std::string> {
                                   if (!s.air_quality_status) {
                                       return std::nullopt;
                                   }
                                   return air_quality::status_name(*s.air_quality_status);
                               })
        .def_property_readonly(
            "time",
            [](const tool::Sample &s) {
                const py::object datetime = py::module_::import("datetime");
                const double t = std::chrono::duration<double>(s.time.time_since_epoch()).count();
                return datetime.attr("datetime").attr("fromtimestamp")(t, datetime.attr("timezone").attr("utc"));
            })
        .def("as_dict", &as_dict, "The measurement with the keys and rounding of `bme680 read --format json`.")
        .def("__repr__", [](const tool::Sample &s) {
            return "<Measurement " + tool::sample_line(tool::Format::Text, s, false).substr(0, 120) + ">";
        });

    py::class_<PySensor>(m, "Sensor", R"doc(A BME680 on a Linux I2C or SPI bus, or the simulated one.

Make one with Sensor.i2c(), Sensor.spi() or Sensor.simulated(); use it as a
context manager, or call close(), to let go of the bus.)doc")
        .def_static(
            "i2c",
            [](const py::object &bus, const py::object &address) {
                tool::SensorTarget t;
                t.kind = tool::SensorTarget::Kind::I2c;
                t.bus = py::str(bus);
                if (!py::isinstance<py::str>(address) || address.cast<std::string>() != "auto") {
                    uint8_t a = 0;
                    const std::string text = py::isinstance<py::int_>(address) ? std::to_string(address.cast<int>())
                                                                               : address.cast<std::string>();
                    if (auto wrong = tool::parse_i2c_address("address", text, a)) {
                        throw py::value_error(*wrong);
                    }
                    t.address = a;
                }
                return start(t, false, "none");
            },
            py::arg("bus") = 1, py::arg("address") = "auto",
            "The sensor on I2C bus `bus` (1 or \"/dev/i2c-1\") at `address` (0x76, 0x77 or \"auto\": 0x76, then "
            "0x77, each identified before anything is written).")
        .def_static(
            "spi",
            [](const std::string &path, int mode, int speed_hz) {
                if (mode != 0 && mode != 3) {
                    throw py::value_error("mode is " + std::to_string(mode) + ", not 0 or 3");
                }
                if (speed_hz < 1000 || speed_hz > 10000000) {
                    throw py::value_error("speed_hz is " + std::to_string(speed_hz) + ", not 1000 to 10000000");
                }
                tool::SensorTarget t;
                t.kind = tool::SensorTarget::Kind::Spi;
                t.spi_path = path;
                t.spi = linux_bus::SpiOptions{static_cast<uint8_t>(mode), static_cast<uint32_t>(speed_hz)};
                return start(t, false, "none");
            },
            py::arg("path") = "/dev/spidev0.0", py::arg("mode") = 0, py::arg("speed_hz") = 1000000,
            "The sensor on the SPI device `path`, in SPI mode 0 or 3, clocked at `speed_hz`.")
        .def_static(
            "simulated",
            [](bool real_time, const std::string &fault) {
                if (fault != "none" && fault != "no-data" && fault != "wrong-chip" && fault != "bus") {
                    throw py::value_error("fault is '" + fault + "', not none, no-data, wrong-chip or bus");
                }
                tool::SensorTarget t;
                t.kind = tool::SensorTarget::Kind::Simulated;
                return start(t, real_time, fault);
            },
            py::arg("real_time") = false, py::arg("fault") = "none",
            "The simulated sensor (26.67 °C, 1011.79 hPa, 49.637 %RH, 24527 Ω). With real_time, its measurements "
            "take as long as a real one's; `fault` (no-data, wrong-chip, bus) makes it fail, for tests.")
        .def(
            "measure",
            [](PySensor &s, const std::optional<Settings> &settings) {
                s.check_open();
                const Settings use = settings.value_or(s.defaults);
                const auto time = std::chrono::system_clock::now();
                Result<Measurement> result = Error{};
                {
                    const py::gil_scoped_release release;  // the wait lets other threads run
                    result = s.open.sensor->measure(use);
                    s.open.bus->release();
                }
                s.bus->raise_if_interrupted();
                if (!result) {
                    const Error &e = result.error();
                    raise(tool::failure_for(e, s.open), e.bus.error_number,
                          e.kind == ErrorKind::WrongChip ? e.chip_id : -1);
                }
                tool::follow_ambient(s.defaults, result.value());
                return tool::make_sample(result.value(), time, tool::Corrections{});
            },
            py::arg("settings") = py::none(),
            "One forced-mode measurement with `settings` (when None: Settings() with the heater's ambient "
            "temperature following the last measured one); the wait releases the GIL, and "
            "Ctrl-C during it raises KeyboardInterrupt at once.")
        .def(
            "info",
            [](PySensor &s) {
                s.check_open();
                const bme680_device &d = s.open.sensor->device();
                const bme680_calibration &k = d.calib;
                py::dict calibration;
                for (const auto &[name, value] : tool::calibration_table(k)) {
                    calibration[name] = value;
                }
                py::dict out;
                out["chip_id"] = static_cast<int>(d.chip_id);
                out["bus"] = s.open.bus_name;
                out["address"] =
                    s.open.bus->kind() == BUS_SPI ? py::object(py::none()) : py::object(py::int_(s.open.address));
                out["calibration"] = calibration;
                return out;
            },
            "Identification, bus, address and calibration, as a dict.")
        .def(
            "close", [](PySensor &s) { s.open = tool::OpenSensor{}; },
            "Lets go of the bus; the sensor is unusable after.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PySensor &s, const py::args &) {
            s.open = tool::OpenSensor{};
            return false;
        });

    py::class_<PyAirQuality>(m, "AirQuality", R"doc(Air quality from the gas reading of one sensor.

An index from 0 to 500: 100 is this sensor's typical clean air, learned from
its own readings, higher is worse. status says how far to trust it:
"warming_up" (the heater's first minutes), "learning" (the baseline's first
hours), "ready". A relative index of volatile compounds, not a concentration
and not CO2.

With state=PATH the baseline is restored from that file when it was learned
by this sensor with the same heater settings (else a warning says why not),
and save() keeps it there.)doc")
        .def(py::init([](PySensor &sensor, const std::optional<Settings> &settings,
                         const std::optional<std::string> &state) {
                 sensor.check_open();
                 auto a = std::make_unique<PyAirQuality>(state.value_or(""));
                 const std::string warning =
                     a->tracker.start(sensor.open.sensor->device().calib, settings.value_or(Settings{}), now_ms());
                 if (!warning.empty() && state) {
                     py::module_::import("warnings")
                         .attr("warn")(warning, py::module_::import("builtins").attr("RuntimeWarning"), 2);
                 }
                 return a;
             }),
             py::arg("sensor"), py::kw_only(), py::arg("settings") = py::none(), py::arg("state") = py::none())
        .def(
            "update",
            [](PyAirQuality &a, tool::Sample &measurement) {
                a.tracker.apply(measurement, true);
                return measurement.air_quality_index;
            },
            py::arg("measurement"),
            "Takes in a measurement (its time, gas, temperature and humidity), sets its air_quality_index and "
            "air_quality_status, and returns the index; None before the first valid gas reading.")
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
                                   return b ? std::optional<double>(std::exp(b->level)) : std::nullopt;
                               })
        .def(
            "save",
            [](PyAirQuality &a) {
                if (a.path.empty()) {
                    throw py::value_error("this AirQuality has no state file: make it with state=PATH");
                }
                if (auto wrong = a.tracker.save(now_ms(), true)) {
                    const py::object e = py::module_::import("builtins").attr("OSError")(*wrong);
                    PyErr_SetObject(e.get_type().ptr(), e.ptr());
                    throw py::error_already_set();
                }
            },
            "Writes the baseline to the state file, atomically; an OSError names the failure. Nothing is written "
            "before the baseline forms (after the warm-up).");
}
