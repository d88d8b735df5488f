/*
 * Opens a bus (simulated, SPI or I2C), finds the sensor on it and starts it, filling an OpenSensor
 * on the way. open_sensor() runs open_bus() first, because start_sensor() builds the Sensor on the
 * bus stored there. Errors from the sensor go through failure_for(), which makes the message from
 * the bus name and address already in the OpenSensor, so these have to be set before a step that
 * can fail.
 */
#include "bme680/station/open_sensor.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "bme680/sim/day_scene.hpp"
#include "bme680/sim/simulated_sensor.hpp"

namespace bme680::station {
namespace {

// Tells an address that stays silent from a bus that is broken: start_sensor() goes on to the next
// address after the first and gives up after the second.
bool nothing_answers(const Error &e) {
    const int err = e.bus.error_number;
    return e.kind == ErrorKind::Bus && (err == ENXIO || err == EREMOTEIO || err == ENODEV || err == ETIMEDOUT);
}

// An SPI device has no address, so only the bus is named for it.
std::string where(const OpenSensor &s) {
    return s.bus->kind() == BUS_SPI ? "on " + s.bus_name : "at " + hex_byte(s.address) + " on " + s.bus_name;
}

Failure failure_code_and_message(const Error &e, const OpenSensor &s) {
    switch (e.kind) {
        case ErrorKind::Bus:
            // A bus message is passed on as it stands, with the exit code chosen from its errno;
            // without a message the code is the general I/O one.
            if (!e.bus.message.empty()) {
                return Failure{code_for_errno(e.bus.error_number), e.bus.message};
            }
            return Failure{kIoError, e.message};
        case ErrorKind::WrongChip:
            return Failure{kNoDevice, "the chip " + where(s) + " answers with identification byte " +
                                          hex_byte(e.chip_id) + ": a different part, not a BME680 (0x61)"};
        case ErrorKind::NoNewData:
            return Failure{kNoData, "the sensor " + where(s) + " delivered no new data (try again)"};
        case ErrorKind::InvalidSettings:
            return Failure{kUsage, e.message};
        // These kinds have no text of their own and leave the switch for the general message
        // below.
        case ErrorKind::NoActiveBus:
        case ErrorKind::Timeout:
        case ErrorKind::Driver:
            break;
    }
    return Failure{kIoError, "the sensor " + where(s) + ": " + e.message};
}

}  // namespace

std::vector<std::pair<const char *, int>> calibration_table(const bme680_calibration &k) {
    return {{"temp_c1", k.temp_c1},       {"temp_c2", k.temp_c2},        {"temp_c3", k.temp_c3},
            {"pres_c1", k.pres_c1},       {"pres_c2", k.pres_c2},        {"pres_c3", k.pres_c3},
            {"pres_c4", k.pres_c4},       {"pres_c5", k.pres_c5},        {"pres_c6", k.pres_c6},
            {"pres_c7", k.pres_c7},       {"pres_c8", k.pres_c8},        {"pres_c9", k.pres_c9},
            {"pres_c10", k.pres_c10},     {"hum_c1", k.hum_c1},          {"hum_c2", k.hum_c2},
            {"hum_c3", k.hum_c3},         {"hum_c4", k.hum_c4},          {"hum_c5", k.hum_c5},
            {"hum_c6", k.hum_c6},         {"hum_c7", k.hum_c7},          {"gas_c1", k.gas_c1},
            {"gas_c2", k.gas_c2},         {"gas_c3", k.gas_c3},          {"heat_range", k.heat_range},
            {"heat_value", k.heat_value}, {"range_error", k.range_error}};
}

// Adds to the message and code what a caller needs to tell failures apart without reading the
// text: the kind, the chip's byte and the errno, the last only where it is not set yet.
Failure failure_for(const Error &e, const OpenSensor &s) {
    Failure f = failure_code_and_message(e, s);
    f.kind = e.kind;
    f.chip_id = e.chip_id;
    if (f.error_number == 0) {
        f.error_number = e.bus.error_number;
    }
    return f;
}

// Sets out.bus and out.bus_name on success and returns nothing; when an SPI or I2C bus does not
// open, both stay as they were. out.sensor is left to start_sensor().
std::optional<Failure> open_bus(const SensorTarget &t, OpenSensor &out) {
    BusError error;
    switch (t.kind) {
        case SensorTarget::Kind::Simulated: {
            auto sim = std::make_unique<sim::SimulatedSensor>(BUS_I2C);
            sim->set_logging(false);  // a long run would keep every call
            if (t.sim_scene == "day") {
                // The scene's clock starts at the local time of day and runs
                // sim_speed times as fast as the steady clock.
                const auto start = std::chrono::steady_clock::now();
                const std::time_t now = std::time(nullptr);
                std::tm local{};
                localtime_r(&now, &local);
                const double start_s = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
                // The values are captured by copy, as the source is called long after t and these
                // locals are gone. Started at 06:00 (21600 s) with a speed of 60, the scene is at
                // 25200 s, 07:00, after one real minute.
                sim->set_conditions_source([start, start_s, speed = t.sim_speed, variant = t.sim_variant] {
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    return sim::day_scene(start_s + elapsed * speed, variant);
                });
            }
            if (t.sim_fault == "wrong-chip") {
                // 0xD0 is the BME680's chip identification register, and 0x55 differs from the
                // 0x61 a real one holds.
                sim->set_reg(0xD0, 0x55);
            } else if (t.sim_fault == "hang") {
                sim->set_hang(true);
            } else if (t.sim_fault == "no-data") {
                sim->set_stuck(true);
            }
            if (t.sim_outage) {
                // Captures a bare pointer to the simulated bus, which out.bus owns from a few
                // lines below; the move does not change its address, but the callback must not be
                // called once that bus is gone.
                out.before_sample = [bus = sim.get(), outage = *t.sim_outage](uint64_t n) {
                    // outage is a first sample and a length: {3, 2} makes samples 3 and 4 fail,
                    // and sample 5 clears the fault.
                    if (n >= outage.first && n < outage.first + outage.second) {
                        bus->fail_from(0);
                    } else {
                        bus->clear_faults();
                    }
                };
            }
            out.bus = std::move(sim);
            out.bus_name = "simulated sensor";
            return std::nullopt;
        }
        case SensorTarget::Kind::Spi: {
            auto spi = linux_bus::SpiBus::open(t.spi_path, t.spi, error);
            if (!spi) {
                return Failure{code_for_errno(error.error_number), error.message, error.error_number, ErrorKind::Bus};
            }
            // The path is read before the move, which leaves spi empty.
            out.bus_name = spi->path();
            out.bus = std::move(spi);
            return std::nullopt;
        }
        case SensorTarget::Kind::I2c:
            break;
    }
    auto i2c = linux_bus::I2cBus::open(t.bus, error);
    if (!i2c) {
        return Failure{code_for_errno(error.error_number), error.message, error.error_number, ErrorKind::Bus};
    }
    out.bus_name = i2c->path();
    out.bus = std::move(i2c);
    return std::nullopt;
}

// An I2C target without an address gets both addresses a BME680 can have. The other cases give one
// entry, and with a single entry start_sensor() reports that address's own error instead of a
// summary.
std::vector<uint8_t> candidate_addresses(const SensorTarget &t) {
    if (t.kind == SensorTarget::Kind::I2c) {
        return t.address ? std::vector<uint8_t>{*t.address} : std::vector<uint8_t>{0x76, 0x77};
    }
    return {0x76};
}

std::optional<Failure> open_sensor(const SensorTarget &t, OpenSensor &out) {
    if (auto f = open_bus(t, out)) {
        return f;
    }
    return start_sensor(candidate_addresses(t), out);
}

// Tries the addresses in order and keeps the first that identifies as the right chip. Needs
// out.bus to be open, and the bus must outlive out.sensor, which is built on a reference to it.
std::optional<Failure> start_sensor(const std::vector<uint8_t> &candidates, OpenSensor &out) {
    std::string answers;  // what was found where, for the message when nothing fits
    for (const uint8_t address : candidates) {
        // Set before the chip is asked, so that a failure message names the address being tried.
        out.address = address;
        out.sensor = std::make_unique<Sensor>(*out.bus, address);
        const auto id = out.sensor->identify();
        if (id) {
            const auto started = out.sensor->init();
            if (!started) {
                // The right chip was found, so a failed init ends the search and the next address
                // is not tried.
                return failure_for(started.error(), out);
            }
            return std::nullopt;
        }
        const Error &e = id.error();
        if (candidates.size() == 1) {
            return failure_for(e, out);
        }
        if (e.kind == ErrorKind::WrongChip) {
            answers += (answers.empty() ? "" : ", ") + hex_byte(address) + " answers with identification byte " +
                       hex_byte(e.chip_id);
        } else if (nothing_answers(e)) {
            answers += (answers.empty() ? "nothing answers at " : ", nothing answers at ") + hex_byte(address);
        } else {
            return failure_for(e, out);  // a bus that fails for another reason fails every address
        }
    }
    // No sensor is left behind for a chip that did not fit. The errno comes from the bus's last
    // error, while the text covers each address tried.
    out.sensor.reset();
    return Failure{kNoDevice, "no BME680 on " + out.bus_name + ": " + answers, out.bus->last_error().error_number};
}

}  // namespace bme680::station
