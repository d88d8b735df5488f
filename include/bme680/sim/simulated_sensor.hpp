// A simulated BME680: a register file that answers the driver's traffic on
// the two-wire and the four-wire bus, records every call, can fail any
// chosen call, and runs forced-mode measurements on its own clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bme680/bus.hpp"

namespace bme680::sim {

// One callback call as the sensor saw it. For reads `data` holds what was
// delivered; for writes, the bytes sent after the register argument.
struct Call {
    enum class Kind : uint8_t { Read, Write, Delay };
    Kind kind = Kind::Read;
    uint8_t reg = 0;   // register argument as passed (read bit included)
    uint16_t len = 0;  // length argument
    uint32_t ms = 0;   // delays only
    std::vector<uint8_t> data;

    bool operator==(const Call &other) const;
};

std::ostream &operator<<(std::ostream &os, const Call &call);
std::string to_string(const std::vector<Call> &calls);

// Expected-call builders for traffic comparisons. Reads compare register and
// length only; writes compare register, length and bytes.
Call read(uint8_t reg, uint16_t len);
Call write(uint8_t reg, std::vector<uint8_t> bytes);
Call wait(uint32_t ms);

// How a failed call behaves.
struct Fault {
    enum class Delivery : uint8_t { Nothing, Data, Garbage };
    int8_t status = -2;
    // Reads: whether the buffer is left untouched, filled as on success, or
    // filled with garbage. Writes are never applied.
    Delivery delivery = Delivery::Nothing;
};

// A scene in physical units.
struct Conditions {
    double temperature_c = 25.0;
    double pressure_pa = 101325.0;
    double humidity_pct = 50.0;
    double gas_ohm = 50000.0;
    bool gas_valid = true;  // false: the gas reading is flagged invalid and unstable
};

// Calibration and reading that the console harness uses.
extern const std::array<uint8_t, 25> kHarnessCalib1;  // registers 0x89..0xA1
extern const std::array<uint8_t, 16> kHarnessCalib2;  // registers 0xE1..0xF0
extern const std::array<uint8_t, 15> kHarnessField;   // registers 0x1D..0x2B

class SimulatedSensor final : public Bus {
public:
    explicit SimulatedSensor(bme680_bus_kind kind = BUS_I2C);

    // Power-on state: identification 0x61, the harness calibration, control
    // registers zero, page 0, no measurement; clears the log, the faults and
    // the clock.
    void power_on();

    // Bus
    int8_t read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) override;
    int8_t write(uint8_t bus_address, uint8_t reg, const uint8_t *data, uint16_t len) override;
    void delay_ms(uint32_t ms) override;
    [[nodiscard]] bme680_bus_kind kind() const override { return kind_; }

    // A device record whose callbacks reach this sensor while it is the
    // active bus (see ActiveBus).
    [[nodiscard]] bme680_device make_device(uint8_t bus_address = 0x76) const;

    // Backdoor access to the register file by full 8-bit address.
    [[nodiscard]] uint8_t reg(uint8_t address) const { return regs_[address]; }
    void set_reg(uint8_t address, uint8_t value) { regs_[address] = value; }
    void set_regs(uint8_t address, const uint8_t *values, std::size_t count);
    // Page bit (0x00 or 0x10) of the four-wire bus.
    [[nodiscard]] uint8_t page() const;
    void set_page(uint8_t page);

    // Traffic the chip would not understand or that it ignores (writes to
    // read-only registers, a missing or stray read bit on the four-wire bus,
    // half an address/value pair), one sentence each, since power-on. A
    // driver that talks to the chip correctly leaves this empty.
    [[nodiscard]] const std::vector<std::string> &protocol_errors() const { return protocol_errors_; }

    // The field data block delivered by every measurement; the new-data bit
    // and the gas profile index are set by the sensor.
    void set_measurement(const std::array<uint8_t, 15> &block) { measurement_ = block; }
    // The next measurements read these conditions: raw values found by
    // search so that the driver's own compensations, with the calibration in
    // the register file, give them back as near as its readings can (they
    // are monotonic in the sensor's range); of several raw values with the
    // same reading, the middle one. The floating-point references of
    // bme680/sim/reference.hpp are what cross-checks the driver.
    void set_conditions(const Conditions &c);
    // Asked for the conditions at the start of every measurement (a scene
    // that moves with the clock); none: they stay as set.
    void set_conditions_source(std::function<Conditions()> source) { source_ = std::move(source); }
    // The lowest and highest gas resistance, in ohm, that its readings can
    // express with its calibration: set_conditions() takes a resistance
    // beyond them to the nearest.
    [[nodiscard]] std::pair<double, double> gas_reach_ohm() const;

    // Puts a finished measurement into the field data block at once.
    void inject_measurement();
    // Blocks served, one per read of the field data block, before the
    // register file answers again.
    void queue_field_block(const std::array<uint8_t, 15> &block) { field_queue_.push_back(block); }

    // What a soft reset or a power glitch does: every control register back
    // to zero, identification and calibration kept.
    void reset();

    // A stuck sensor starts measurements but never finishes them.
    void set_stuck(bool stuck) { stuck_ = stuck; }
    // A bus that hangs: every read from now on blocks, as a wedged I2C
    // controller does (for watchdog tests).
    void set_hang(bool hang) { hang_ = hang; }

    // The next `count` sleep requests leave the mode bits as they are.
    void ignore_sleep_writes(unsigned count) { ignored_sleep_writes_ = count; }

    // Faults by call index (0 = first call after the last clear_log).
    void fail_call(std::size_t index, Fault fault = {}) { faults_[index] = fault; }
    // Fails the nth (0: the first) read or write whose register argument,
    // as passed on the bus, is reg.
    void fail_matching(Call::Kind kind, uint8_t reg, Fault fault = {}, unsigned nth = 0);
    // Fails every call from this index on.
    void fail_from(std::size_t index, Fault fault = {});
    void clear_faults();

    [[nodiscard]] const std::vector<Call> &log() const { return log_; }
    // Clears the log and restarts the call index at 0.
    void clear_log();
    // Reads and writes since the last clear_log, logged or not.
    [[nodiscard]] std::size_t bus_calls() const { return bus_calls_; }
    // Long runs switch the log off; faults by index still count every call.
    void set_logging(bool on) { logging_ = on; }
    [[nodiscard]] BusError last_error() const override { return last_error_; }

    // Simulated milliseconds, advanced only by delay_ms.
    [[nodiscard]] uint64_t now_ms() const { return now_ms_; }
    [[nodiscard]] bool measuring() const { return measuring_; }
    // Duration of a forced measurement with the current register settings.
    [[nodiscard]] uint32_t measurement_ms() const;

private:
    [[nodiscard]] uint8_t map(uint8_t reg) const;
    const Fault *fault_for(std::size_t index) const;
    void store(uint8_t address, uint8_t value);
    void finish_measurement_if_due();
    void mark_skipped_conversions();
    void record(Call::Kind kind, uint8_t reg, const uint8_t *data, uint16_t len, uint32_t ms);
    int8_t protocol_error(std::string what);
    const Fault *next_call_fault(Call::Kind kind, uint8_t reg);

    bme680_bus_kind kind_;
    std::array<uint8_t, 256> regs_{};
    std::array<uint8_t, 15> measurement_{};
    std::vector<std::array<uint8_t, 15>> field_queue_;
    std::vector<Call> log_;
    bool logging_ = true;
    std::size_t bus_calls_ = 0;
    BusError last_error_;
    std::vector<std::string> protocol_errors_;
    std::map<std::size_t, Fault> faults_;
    struct Match {
        Call::Kind kind;
        uint8_t reg;
        unsigned nth;       // the matching call that fails
        unsigned seen = 0;  // matching calls so far
        Fault fault;
    };
    std::vector<Match> matches_;
    std::size_t fail_from_ = SIZE_MAX;
    Fault fail_from_fault_{};
    unsigned ignored_sleep_writes_ = 0;
    uint64_t now_ms_ = 0;
    uint64_t ready_at_ms_ = 0;
    bool measuring_ = false;
    bool stuck_ = false;
    bool hang_ = false;
    std::function<Conditions()> source_;
};

}  // namespace bme680::sim
