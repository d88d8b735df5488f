// The bme680 module's native part: the sensor on Linux I2C, SPI or the
// simulated sensor behind a lock, its measurements as plain fields, and the
// air-quality estimate. The value types, the asynchronous interface and the
// exceptions are the Python package's (bme680/__init__.py).
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bme680/sim/simulated_sensor.hpp"
#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/fields.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/pipeline.hpp"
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

// A message for Python. The paths in it are the file system's bytes (a
// name need not be UTF-8): a byte that is not UTF-8 reads as \xNN.
py::str text(const std::string &message) {
    PyObject *decoded =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

py::list texts(const std::vector<std::string> &messages) {
    py::list out;
    for (const std::string &m : messages) {
        out.append(text(m));
    }
    return out;
}

// A path as os.fsdecode() gives it (bytes that are not UTF-8 as surrogates).
py::str path_text(const std::string &path) {
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

// By the kind of failure the sensor reported where there is one, else by the
// code the station gave it.
[[noreturn]] void raise(const Failure &f) {
    const int error_number = f.error_number;
    const py::object e = errors();
    const py::str message = text(f.message);
    py::object exc;
    if (error_number == EACCES || error_number == EPERM || f.code == station::kPermission) {
        exc = e.attr("PermissionError")(error_number == 0 ? EACCES : error_number, message);
    } else if (f.kind == ErrorKind::WrongChip) {
        exc = e.attr("WrongChipError")(message, f.chip_id);
    } else if (f.code == station::kNoDevice) {
        exc = e.attr("NoDeviceError")(error_number == 0 ? ENODEV : error_number, message);
    } else if (f.code == station::kNoData) {
        exc = e.attr("NoNewDataError")(message);
    } else if (f.code == station::kUsage) {
        exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    } else {
        exc = e.attr("BusError")(error_number == 0 ? EIO : error_number, message);
    }
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    throw py::error_already_set();
}

// The thread Python runs signal handlers on (the forking one, in a child).
// Python's identifier of it (the thread that started the interpreter, not
// the one that happened to import the module first).
std::atomic<unsigned long> g_main_thread{0};

bool on_main_thread() {
    return PyThread_get_thread_ident() == g_main_thread.load();
}

// Runs f with the GIL released. A daemon thread that comes back while the
// interpreter is ending would be ended by it in PyEval_RestoreThread (a
// forced unwind through the binding code): it waits for the process's exit
// instead. The GIL is taken back in plain code, not in a destructor, where
// that unwind (in the moment between the check and the call) would be
// std::terminate.
template <class F>
void without_gil(F &&f) {
    PyThreadState *state = PyEval_SaveThread();
    try {
        f();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    while (_Py_IsFinalizing() != 0 && !on_main_thread()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    PyEval_RestoreThread(state);
}

// The bus as the sensor sees it, with the waits in short slices that look
// for Ctrl-C: a pending signal stops the measurement at once, and the
// Python exception its handler raised is what the caller gets. A
// measurement ends early too when the sensor is being closed (cancel) or
// its caller gave up on it (an abandoned asyncio call). Simulated sensors
// can take their time in real time too, so that threads see the GIL
// released.
class InterruptibleBus final : public Bus {
public:
    InterruptibleBus(std::unique_ptr<Bus> inner, bool real_time) : inner_(std::move(inner)), real_time_(real_time) {}

    int8_t read(uint8_t a, uint8_t reg, uint8_t *data, uint16_t len) override {
        return stopped() ? kInterrupted : inner_->read(a, reg, data, len);
    }
    int8_t write(uint8_t a, uint8_t reg, const uint8_t *data, uint16_t len) override {
        return stopped() ? kInterrupted : inner_->write(a, reg, data, len);
    }
    void delay_ms(uint32_t ms) override {
        if (stopped()) {
            return;
        }
        const bool simulated =
            dynamic_cast<sim::SimulatedSensor *>(inner_.get()) != nullptr;  // stopped() guards inner_
        if (simulated) {
            inner_->delay_ms(ms);  // the simulated sensor's own clock
        }
        if (simulated && !real_time_) {
            return;
        }
        wait_ms(ms);
    }
    // A real-time wait that ends early as a measurement does.
    void wait_ms(uint32_t ms) {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        const bool main = on_main_thread();
        while (!stopped()) {
            const auto now = clock::now();
            if (now >= end) {
                break;
            }
            std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
            if (main) {  // only the main thread runs signal handlers
                const py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0) {
                    interrupted_ = true;  // the exception stays set for the caller
                    PyErr_Fetch(&type_, &value_, &trace_);
                }
            }
        }
    }
    [[nodiscard]] bme680_bus_kind kind() const override { return inner_ ? inner_->kind() : BUS_I2C; }
    [[nodiscard]] BusError last_error() const override {
        if (stopped() || !inner_) {
            return BusError{EINTR, "interrupted"};
        }
        return inner_->last_error();
    }
    void release() override {
        if (inner_) {
            inner_->release();
        }
    }
    [[nodiscard]] bool simulated_in_no_time() const {
        return !real_time_ && dynamic_cast<sim::SimulatedSensor *>(inner_.get()) != nullptr;
    }

    [[nodiscard]] Bus &inner() const { return *inner_; }
    // Ends a running wait and fails every later transfer: the sensor is
    // being closed. Safe from any thread and from a signal handler.
    void cancel() { cancelled_ = true; }
    // The flag of the caller now using the bus, whose setting ends its
    // measurement; none between measurements.
    void set_abort(const std::atomic<bool> *abort) { abort_ = abort; }
    // Lets go of the bus under the wrapper, once nothing uses it.
    void drop_inner() { inner_.reset(); }
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    [[nodiscard]] bool aborted() const {
        const std::atomic<bool> *a = abort_;
        return a != nullptr && a->load();
    }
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
    [[nodiscard]] bool stopped() const { return interrupted_ || cancelled_ || aborted(); }

    static constexpr int8_t kInterrupted = -4;
    std::unique_ptr<Bus> inner_;
    bool real_time_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<const std::atomic<bool> *> abort_{nullptr};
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

constexpr const char *kClosed = "the sensor is closed";

// A caller's "give up" flag: an abandoned asyncio measurement sets it, and
// the measurement (or its wait for the sensor) ends within a slice.
struct Abort {
    std::atomic<bool> set{false};
};

// A sensor that several Python threads may share. Its lock is a flag under
// a short-held mutex, so that a wait for it polls for Ctrl-C and for
// closing, and a thread can tell that it is itself the holder (a signal
// handler re-entering measure()). close(), closed and the names never wait
// for the lock: close marks the sensor closing and ends a running wait, and
// whoever holds the lock lets go of the bus as it returns it. The wrapper
// bus outlives close() so that a late cancel() never reaches freed memory.
struct PySensor {
    struct Sync {
        std::mutex m;  // held only for a few instructions, never across Python
        std::condition_variable turn;
        std::condition_variable closed;  // close() wakes the waits between samples
        bool held = false;
        std::thread::id owner;
    };

    PySensor();
    ~PySensor();
    PySensor(const PySensor &) = delete;
    PySensor &operator=(const PySensor &) = delete;

    station::OpenSensor open;
    InterruptibleBus *bus = nullptr;  // owned by open.bus, set once
    // For measure() without settings: the tool's defaults, the heater's
    // ambient following the sensor.
    station::SamplePipeline pipeline{Settings{}};
    std::string bus_name;        // set at open, read without the lock
    std::optional<int> address;  // likewise; none on SPI
    std::atomic<bool> closing{false};
    std::atomic<const char *> closed_because{kClosed};
    std::unique_ptr<Sync> sync = std::make_unique<Sync>();
    // An abandoned measurement's conversion runs on in the chip until then.
    std::chrono::steady_clock::time_point busy_until{};

    // Lets go of the sensor and the bus: by the lock's holder, or by close()
    // when nobody holds it; under sync->m.
    void drop() {
        open.sensor.reset();
        bus->drop_inner();
    }
};

// Every sensor alive, for the fork handlers.
std::mutex g_sensors_m;
std::set<PySensor *> g_sensors;

PySensor::PySensor() {
    const std::lock_guard held(g_sensors_m);
    g_sensors.insert(this);
}

PySensor::~PySensor() {
    const std::lock_guard held(g_sensors_m);
    g_sensors.erase(this);
}

[[noreturn]] void raise_closed(const char *why) {
    const py::object e = errors().attr("ClosedError")(why);
    PyErr_SetObject(e.get_type().ptr(), e.ptr());
    throw py::error_already_set();
}

// The sensor's lock for one operation. The wait for it releases the GIL,
// looks for Ctrl-C every 20 ms and ends when the sensor is closed or the
// caller's abort flag is set (then held() is false); the holding thread
// asking again is a RuntimeError, as it would wait for itself.
class SensorLock {
public:
    SensorLock(PySensor &s, const char *what, const Abort *abort = nullptr) : s_(s) {
        const auto me = std::this_thread::get_id();
        for (;;) {
            if (s.closing) {
                raise_closed(s.closed_because.load());
            }
            if (abort != nullptr && abort->set) {
                return;
            }
            {
                const std::lock_guard lock(s.sync->m);
                if (!s.sync->held) {
                    s.sync->held = true;
                    s.sync->owner = me;
                    held_ = true;
                } else if (s.sync->owner == me) {
                    PyErr_SetString(PyExc_RuntimeError,
                                    (std::string{what} +
                                     " was called on the thread that is using this sensor (from a signal handler?): "
                                     "it would wait for itself; close() may be called there, or a flag set for later")
                                        .c_str());
                    throw py::error_already_set();
                }
            }
            if (held_) {
                break;
            }
            without_gil([&] {
                std::unique_lock lock(s.sync->m);
                s.sync->turn.wait_for(lock, std::chrono::milliseconds(20),
                                      [&] { return !s.sync->held || s.closing.load(); });
            });
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
        if (s.closing) {  // closed as it was taken: the holder lets go of the bus
            release();
            raise_closed(s.closed_because.load());
        }
    }
    ~SensorLock() { release(); }
    SensorLock(const SensorLock &) = delete;
    SensorLock &operator=(const SensorLock &) = delete;

    [[nodiscard]] bool held() const { return held_; }

private:
    void release() {
        if (!held_) {
            return;
        }
        held_ = false;
        {
            const std::lock_guard lock(s_.sync->m);
            if (s_.closing) {
                s_.drop();
            }
            s_.sync->held = false;
            s_.sync->owner = {};
        }
        s_.sync->turn.notify_one();
    }

    PySensor &s_;
    bool held_ = false;
};

// Never waits: safe from a signal handler, another thread or a fork.
void close_sensor(PySensor &s) {
    s.closing = true;
    s.bus->cancel();
    {
        const std::lock_guard lock(s.sync->m);
        if (!s.sync->held) {
            s.drop();
        }
    }
    s.sync->turn.notify_all();
    s.sync->closed.notify_all();
}

// The wait between two samples: ends early when the sensor is closed, and
// looks for Ctrl-C every 20 ms (a signal handler that raises ends it with
// its exception; one that returns lets it go on, as time.sleep does).
void wait_between_samples(PySensor &s, double seconds) {
    if (!(seconds >= 0)) {
        throw py::value_error("seconds is " + std::to_string(seconds) + ", not 0 or more");
    }
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() +
                     std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
    while (!s.closing && clock::now() < end) {
        without_gil([&] {
            std::unique_lock lock(s.sync->m);
            s.sync->closed.wait_for(lock, std::min<clock::duration>(end - clock::now(), std::chrono::milliseconds(20)),
                                    [&] { return s.closing.load(); });
        });
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// The fork handlers (pthread_atfork): every sensor's state is still
// while the process forks, and in the child a sensor that another thread
// was using (a thread the child does not have) is closed, with the reason,
// rather than left locked for ever. A sensor nobody used goes on working.
void before_fork() {
    g_sensors_m.lock();
    for (PySensor *s : g_sensors) {
        s->sync->m.lock();
    }
}

void after_fork_in_parent() {
    for (PySensor *s : g_sensors) {
        s->sync->m.unlock();
    }
    g_sensors_m.unlock();
}

void after_fork_in_child() {
    const auto me = std::this_thread::get_id();
    g_main_thread = PyThread_get_thread_ident();
    for (PySensor *s : g_sensors) {
        // Waiters of the old condition were threads of the parent: the child
        // starts with a new one (the old is left, locked, unused).
        auto fresh = std::make_unique<PySensor::Sync>();
        const bool mine = s->sync->held && s->sync->owner == me;  // a handler forked during a measurement
        if (s->sync->held && !mine) {
            s->closed_because = "another thread was using the sensor when the process forked: open it again here";
            s->closing = true;
            s->bus->cancel();
            s->drop();
        }
        fresh->held = mine;
        fresh->owner = mine ? me : std::thread::id{};
        static_cast<void>(s->sync.release());
        s->sync = std::move(fresh);
    }
    g_sensors_m.unlock();
}

std::unique_ptr<PySensor> start(const station::SensorTarget &target, bool real_time, const std::string &fault) {
    auto s = std::make_unique<PySensor>();
    station::SensorTarget t = target;
    t.sim_fault = fault == "bus" ? "none" : fault;
    // The bus, then the sensor started behind the interruptible wrapper,
    // with the GIL released; Ctrl-C meanwhile is the KeyboardInterrupt.
    std::optional<Failure> failed;
    without_gil([&] {
        failed = station::open_bus(t, s->open);
        if (!failed) {
            auto wrapped = std::make_unique<InterruptibleBus>(std::move(s->open.bus), real_time);
            s->bus = wrapped.get();
            s->open.bus = std::move(wrapped);
            failed = station::start_sensor(station::candidate_addresses(t), s->open);
        }
    });
    if (s->bus != nullptr) {
        s->bus->raise_if_interrupted();
    }
    if (failed) {
        raise(*failed);
    }
    if (fault == "bus") {
        if (auto *sim = dynamic_cast<sim::SimulatedSensor *>(&s->bus->inner())) {
            sim->fail_from(0);
        }
    }
    s->bus_name = s->open.bus_name;
    if (s->open.bus->kind() != BUS_SPI) {
        s->address = s->open.address;
    }
    return s;
}

// One measurement, finished as every front end finishes it (the station's
// pipeline: the heater's ambient follows the reading, the corrections and
// the derived figures). Air quality is AirQuality.update's, on the sample
// this gives.
Result<station::Sample> measure_sample(station::OpenSensor &open, station::SamplePipeline &pipeline,
                                       const Settings &use, std::chrono::system_clock::time_point time,
                                       const station::Corrections &c) {
    Result<Measurement> result = open.sensor->measure(use);
    if (!result) {
        return result.error();
    }
    pipeline.set_corrections(c);
    return pipeline.finish(use, result.value(), time);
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

// The times a measurement may carry: from 1970 to the end of 2261, within
// what the clock's nanoseconds hold, and before the end of a 32-bit time_t
// where that is what the C library renders (armhf: 2038-01-19).
constexpr double kLatestUnixS = std::min(9214646400.0,  // 2262-01-01T00:00:00Z
                                         static_cast<double>(std::numeric_limits<time_t>::max()));

std::chrono::system_clock::time_point time_from(double unix_s) {
    if (!(unix_s >= 0 && unix_s < kLatestUnixS)) {
        throw py::value_error("time is " + std::to_string(unix_s) + " s after 1970, not from 0 to " +
                              std::to_string(kLatestUnixS));
    }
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
    x.altitude_m = optional_float(d, "altitude_m");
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
    d["altitude_m"] = x.altitude_m;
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
    bool told_out_of_order = false;
};

int64_t now_ms() {
    return station::unix_ms(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace bme680::python

// The module's start, as pybind11's PYBIND11_MODULE makes it, after a check
// of the interpreter: pybind11's state is the main interpreter's, and its
// first use in a subinterpreter waits for ever on the GIL that thread
// holds. Imported by the main interpreter first, the module is shared.
namespace {
py::module_::module_def g_module_def;
void init_module(py::module_ &m);
}  // namespace

// The name Python looks for in the module (its double underscore included).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" PYBIND11_EXPORT PyObject *PyInit__bme680();
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" PYBIND11_EXPORT PyObject *PyInit__bme680() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "bme680 cannot be imported first in a subinterpreter (its native part starts only in the "
                        "main interpreter): import it in the main interpreter first, or run the application there "
                        "(mod_wsgi: WSGIApplicationGroup %{GLOBAL})");
        return nullptr;
    }
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("_bme680", nullptr, &g_module_def);
    try {
        init_module(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}

namespace {
void init_module(py::module_ &m) {
    using namespace bme680;
    using namespace bme680::python;
    // Python 3.12 says which thread started the interpreter; before, threading
    // knows it (imported at start-up by any program that made a thread).
    const py::module_ thread = py::module_::import("_thread");
    g_main_thread = (py::hasattr(thread, "_get_main_thread_ident")
                         ? thread.attr("_get_main_thread_ident")()
                         : py::module_::import("threading").attr("main_thread")().attr("ident"))
                        .cast<unsigned long>();
    m.doc() = "The native part of the bme680 module; use the bme680 package.";
    m.attr("version") = BME680_VERSION;
    m.attr("heater_limits") = py::make_tuple(station::kHeaterMinC, station::kHeaterMaxC, station::kHeaterMaxMs);
    m.attr("latest_time") = kLatestUnixS;
    py::list statuses;
    for (const air_quality::Status s : air_quality::kStatuses) {
        statuses.append(air_quality::status_name(s));
    }
    m.attr("statuses") = py::tuple(statuses);
    py::list ratios;
    py::list coefficients;
    for (unsigned v = 0; v < 256; ++v) {
        if (oversampling_code(v) >= 0) {
            ratios.append(v);
        }
        if (filter_code(v) >= 0) {
            coefficients.append(v);
        }
    }
    m.attr("oversampling_ratios") = py::tuple(ratios);
    m.attr("filter_coefficients") = py::tuple(coefficients);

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
    // Inside fork() itself, after Python's own preparations: no thread that
    // holds a sensor's mutex waits for anything meanwhile.
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

    py::class_<Abort>(m, "Abort", "A measurement's give-up flag: set() ends it, or its wait for the sensor.")
        .def(py::init<>())
        .def(
            "set", [](Abort &a) { a.set = true; }, "Ends the measurement within 20 ms.");

    py::class_<PySensor>(m, "Sensor", "A sensor behind a lock; the bme680 package's Sensor wraps it.")
        .def_static(
            "i2c",
            [](const std::string &bus, const std::string &address) {
                station::SensorTarget t;
                t.kind = station::SensorTarget::Kind::I2c;
                t.bus = bus;
                if (address != "auto") {
                    const auto a = station::parse_i2c_address("address", address);
                    if (!a) {
                        throw py::value_error(a.failure().message);
                    }
                    t.address = a.value();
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
            [](PySensor &s, const std::optional<SettingsFields> &settings, double temp_offset_c,
               std::optional<double> sea_level_hpa, const Abort *abort) -> py::object {
                const std::optional<Settings> asked =
                    settings ? std::optional<Settings>(settings_from(*settings)) : std::nullopt;
                const SensorLock held(s, "measure()", abort);
                if (!held.held()) {
                    return py::none();  // given up while waiting
                }
                const Settings use = asked.value_or(s.pipeline.next_settings());
                const auto time = std::chrono::system_clock::now();
                const station::Corrections corrections{temp_offset_c, sea_level_hpa};
                Result<station::Sample> result = Error{};
                s.bus->set_abort(abort != nullptr ? &abort->set : nullptr);
                without_gil([&] {  // the wait lets other threads run
                    const auto now = std::chrono::steady_clock::now();
                    if (now < s.busy_until && !s.bus->simulated_in_no_time()) {
                        s.bus->wait_ms(static_cast<uint32_t>(
                            std::chrono::ceil<std::chrono::milliseconds>(s.busy_until - now).count()));
                    }
                    const auto started = std::chrono::steady_clock::now();
                    result = measure_sample(s.open, s.pipeline, use, time, corrections);
                    s.open.bus->release();
                    if (s.bus->aborted()) {
                        s.busy_until = started + std::chrono::milliseconds(measurement_wait_ms(use));
                    }
                });
                const bool aborted = s.bus->aborted();
                s.bus->set_abort(nullptr);
                s.bus->raise_if_interrupted();
                if (s.bus->cancelled()) {
                    const char *why = s.closed_because.load();
                    raise_closed(why == kClosed ? "the sensor was closed during the measurement" : why);
                }
                if (aborted) {
                    return py::none();
                }
                if (!result) {
                    raise(station::failure_for(result.error(), s.open));
                }
                return fields_of(result.value(), use);
            },
            py::arg("settings"), py::arg("temp_offset_c"), py::arg("sea_level_hpa"), py::arg("abort"))
        .def("info",
             [](PySensor &s) {
                 const SensorLock held(s, "info()");
                 const bme680_device &d = s.open.sensor->device();
                 py::dict calibration;
                 for (const auto &[name, value] : station::calibration_table(d.calib)) {
                     calibration[name] = value;
                 }
                 py::dict out;
                 out["chip_id"] = static_cast<int>(d.chip_id);
                 out["bus"] = path_text(s.bus_name);
                 out["address"] = s.address ? py::object(py::int_(*s.address)) : py::object(py::none());
                 out["calibration"] = calibration;
                 return out;
             })
        .def("pause", &wait_between_samples, py::arg("seconds"),
             "Waits `seconds`, or less when the sensor is closed; Ctrl-C ends it within 20 ms.")
        .def("close", &close_sensor, "Never waits: a measurement under way ends, and its thread lets go of the bus.")
        .def_property_readonly(
            "closed", [](const PySensor &s) { return s.closing.load(); }, "Whether close() was called; never waits.")
        .def_property_readonly(
            "bus_name", [](const PySensor &s) { return path_text(s.bus_name); },
            "The bus device (as os.fsdecode gives a path), or \"simulated sensor\".")
        .def_property_readonly(
            "address", [](const PySensor &s) { return s.address; }, "The I2C address; None on SPI.");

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
                const SensorLock held(sensor, "AirQuality()");
                std::vector<std::string> warnings = a->tracker.start(sensor.open.sensor->device().calib, use, now_ms());
                return py::make_tuple(py::cast(std::move(a)), texts(warnings));
            },
            py::arg("sensor"), py::arg("settings"), py::arg("state"), py::arg("window_days"),
            "The estimate and the warnings of its state file (none when it was restored or there is none).")
        .def_property_readonly("heater", [](const PyAirQuality &a) { return a.heater; })
        .def(
            "update",
            [](PyAirQuality &a, const py::dict &fields) -> py::tuple {
                station::Sample x = sample_from(fields);
                // A sample earlier than the last is left out, as the tracker
                // leaves it out; the caller warns once, through warnings.
                const auto &last = a.tracker.estimator().last_ms();
                const bool out_of_order = x.gas_ohm && last && station::unix_ms(x.time) < *last;
                a.tracker.apply(x, !out_of_order);
                std::vector<std::string> warnings;
                if (out_of_order && !a.told_out_of_order) {
                    a.told_out_of_order = true;
                    warnings.push_back("air quality: the sample at " + station::rfc3339_ms(x.time) +
                                       " is earlier than the one before; samples out of order are left out");
                }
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
                return py::make_tuple(out, texts(warnings));
            },
            py::arg("fields"), "The estimate for a measurement's fields, and its warnings (none, or one).")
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
                const int error_number = wrong->error_number != 0 ? wrong->error_number : EIO;
                const py::object e =
                    py::module_::import("builtins").attr("OSError")(error_number, text(wrong->message));
                PyErr_SetObject(e.get_type().ptr(), e.ptr());
                throw py::error_already_set();
            }
        });
}
}  // namespace
