// Opening a sensor: the bus, then identification by a read alone at each
// candidate address, then start-up of the one that is a BME680.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bme680/bus.hpp"
#include "bme680/linux/linux_bus.hpp"
#include "bme680/sensor.hpp"
#include "bme680/station/failure.hpp"

namespace bme680::station {

struct SensorTarget {
    enum class Kind : uint8_t { I2c, Spi, Simulated };
    Kind kind = Kind::I2c;
    std::string bus;                 // I2C: number or path
    std::optional<uint8_t> address;  // I2C: none probes 0x76, then 0x77
    std::string spi_path;
    linux_bus::SpiOptions spi;
    std::string sim_fault = "none";  // simulated: none, no-data, wrong-chip, hang
    std::string sim_scene;           // simulated: "day", or none for the harness reading
    double sim_speed = 1;            // scene time per real time
    unsigned sim_variant = 0;        // tells several simulated rooms apart
    // Simulated: the samples (counted from 0 by the caller) in which the bus
    // fails, the first and how many; for tests of the down-and-up path.
    std::optional<std::pair<uint64_t, uint64_t>> sim_outage;
};

struct OpenSensor {
    std::unique_ptr<Bus> bus;
    std::unique_ptr<Sensor> sensor;
    std::string bus_name;  // "/dev/i2c-1", "/dev/spidev0.0", "simulated sensor"
    uint8_t address = 0;
    // Told each sample's number before it is taken, where the target asks
    // for simulated faults by sample; empty otherwise.
    std::function<void(uint64_t sample)> before_sample;
};

// Opens and starts the sensor, or says why not with its exit code. Nothing
// is written to a chip that has not identified as a BME680.
std::optional<Failure> open_sensor(const SensorTarget &target, OpenSensor &out);

// The steps of open_sensor, for callers that put something between the bus
// and the sensor: the bus alone, and the addresses to try on it.
std::optional<Failure> open_bus(const SensorTarget &target, OpenSensor &out);
std::vector<uint8_t> candidate_addresses(const SensorTarget &target);

// On a bus already in out.bus: identifies each candidate address in turn by
// a read alone, starts the first BME680, and when none fits says what
// answered where.
std::optional<Failure> start_sensor(const std::vector<uint8_t> &candidates, OpenSensor &out);

// The calibration coefficients by name, in the order `info` shows them.
std::vector<std::pair<const char *, int>> calibration_table(const bme680_calibration &k);

// The failure for an error of a started sensor, with its exit code.
Failure failure_for(const Error &e, const OpenSensor &s);

}  // namespace bme680::station
