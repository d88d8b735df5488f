/*
 * Plays the chip at register level: a 256-byte register file sits behind read, write and delay
 * callbacks, with a simulated clock that delay_ms moves on. Each read or write first takes its
 * number and any injected fault, and lets a conversion that is due finish; a write that goes
 * through then reaches store, which acts on resets and mode changes. Entering forced mode sets a
 * ready time, and the first call at or after it copies the prepared measurement into the field
 * registers and puts the chip back to sleep. Traffic that breaks the bus rules is collected as
 * protocol errors, apart from the injected faults.
 */
#include "bme680/sim/simulated_sensor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>

#include "bme680/sim/harness_blocks.h"
#include "regs.hpp"

namespace bme680::sim {

// Contents at power-on: the two calibration blocks go into the register file, and the field block
// is the measurement that conversions deliver until another one is set.
const std::array<uint8_t, 25> kHarnessCalib1 = BME680_HARNESS_CALIB1;
const std::array<uint8_t, 16> kHarnessCalib2 = BME680_HARNESS_CALIB2;
const std::array<uint8_t, 15> kHarnessField = BME680_HARNESS_FIELD;

namespace {

// The simulated chip serves the driver's register map.
using namespace bme680::regs;
// Inclusive, like the two ends below. This last field register also carries the gas flags, which
// finish_measurement_if_due clears when no gas was measured.
constexpr uint8_t kFieldEnd = GAS_R_LSB;
constexpr uint8_t kCalib1End = CALIB1 + CALIB1_LEN - 1;
constexpr uint8_t kCalib2End = CALIB2 + CALIB2_LEN - 1;
constexpr uint8_t kGasValidStable = GAS_R_LSB_GAS_VALID.mask | GAS_R_LSB_HEAT_STABLE.mask;
// Bits of the first field register that a new measurement leaves as they were.
constexpr auto kField0Kept = static_cast<uint8_t>(~(FIELD0_NEW_DATA.mask | FIELD0_GAS_PROFILE.mask));
constexpr int8_t kProtocolError = -100;  // traffic a sensor would not understand

// Registers that hold identification, calibration or readings: the chip
// ignores writes to them.
bool read_only(uint8_t reg) {
    // reset() uses this list too: a register added here also survives a soft reset, unless it lies
    // in the field block.
    return reg == HEAT_VALUE || reg == HEAT_RANGE || reg == RANGE_ERROR || (reg >= FIELD_DATA && reg <= kFieldEnd) ||
           (reg >= CALIB1 && reg <= kCalib1End) || reg == CHIP_ID || (reg >= CALIB2 && reg <= kCalib2End);
}

// Protocol errors kept word for word; past this many only counted.
constexpr std::size_t kKeptProtocolErrors = 64;
}  // namespace

// Compares just what matters for the kind. The data of a read is left out, so a logged read, which
// carries the bytes received, equals an expected one built by read(reg, len) without any.
bool Call::operator==(const Call &other) const {
    if (kind != other.kind) {
        return false;
    }
    switch (kind) {
        case Kind::Read:
            return reg == other.reg && len == other.len;
        case Kind::Write:
            return reg == other.reg && len == other.len && data == other.data;
        case Kind::Delay:
            return ms == other.ms;
    }
    return false;
}

std::ostream &operator<<(std::ostream &os, const Call &call) {
    // Formatting in a stream of its own keeps the hex base and the zero fill from sticking to the
    // caller's stream.
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    switch (call.kind) {
        case Call::Kind::Read:
            // The unary plus promotes the byte to int; otherwise it would print as a character.
            // The length is back in decimal.
            s << "read 0x" << std::setw(2) << +call.reg << std::dec << " (" << call.len << ")";
            break;
        case Call::Kind::Write:
            s << "write 0x" << std::setw(2) << +call.reg << " [";
            for (std::size_t i = 0; i < call.data.size(); ++i) {
                // A width holds for one output only, so it is set again for each byte: 0x05 and
                // 0xA0 print as "05 a0".
                s << (i != 0 ? " " : "") << std::setw(2) << +call.data[i];
            }
            s << "]";
            break;
        case Call::Kind::Delay:
            s << std::dec << "wait " << call.ms;
            break;
    }
    return os << s.str();
}

std::string to_string(const std::vector<Call> &calls) {
    std::ostringstream s;
    for (const Call &c : calls) {
        s << c << "\n";
    }
    return s.str();
}

Call read(uint8_t reg, uint16_t len) {
    return Call{Call::Kind::Read, reg, len, 0, {}};
}

Call write(uint8_t reg, std::vector<uint8_t> bytes) {
    const auto len = static_cast<uint16_t>(bytes.size());
    return Call{Call::Kind::Write, reg, len, 0, std::move(bytes)};
}

Call wait(uint32_t ms) {
    return Call{Call::Kind::Delay, 0, 0, ms, {}};
}

SimulatedSensor::SimulatedSensor(bme680_bus_kind kind) : kind_(kind) {
    power_on();
}

// Also restarts the clock and drops faults, log and queued blocks. The conditions source and the
// logging switch stay as they are.
void SimulatedSensor::power_on() {
    regs_.fill(0);
    regs_[CHIP_ID] = BME680_CHIP_ID;
    std::copy(kHarnessCalib1.begin(), kHarnessCalib1.end(), regs_.begin() + CALIB1);
    std::copy(kHarnessCalib2.begin(), kHarnessCalib2.end(), regs_.begin() + CALIB2);
    protocol_errors_.clear();
    measurement_ = kHarnessField;
    field_queue_.clear();
    ignored_sleep_writes_ = 0;
    measuring_ = false;
    stuck_ = false;
    now_ms_ = 0;
    ready_at_ms_ = 0;
    clear_faults();
    clear_log();
}

// The soft reset, reached by writing the command to RESET. Clock, log, faults and the prepared
// measurement carry on.
void SimulatedSensor::reset() {
    const std::array<uint8_t, 256> kept = regs_;
    regs_.fill(0);
    // Identification and calibration live in non-volatile memory.
    regs_[CHIP_ID] = kept[CHIP_ID];
    // The field block is read-only for the driver too, but it holds readings, so it is left at
    // zero.
    for (unsigned r = 0; r < kept.size(); ++r) {
        if (read_only(static_cast<uint8_t>(r)) && (r < FIELD_DATA || r > kFieldEnd)) {
            regs_[r] = kept[r];
        }
    }
    // Without this, a conversion started before the reset would still deliver its block
    // afterwards.
    measuring_ = false;
}

// Writes the register file directly, past the read-only check and the side effects of store.
// Addresses wrap: four values from 0xFE land in 0xFE, 0xFF, 0x00 and 0x01.
void SimulatedSensor::set_regs(uint8_t address, const uint8_t *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        regs_[static_cast<uint8_t>(address + i)] = values[i];
    }
}

uint8_t SimulatedSensor::page() const {
    return regs_[MEM_PAGE] & MEM_PAGE_BIT;
}

void SimulatedSensor::set_page(uint8_t page) {
    regs_[MEM_PAGE] = bits_update(MEM_PAGE_BIT, regs_[MEM_PAGE], page);
}

// Any bus address will do, since read and write ignore the one they are given.
bme680_device SimulatedSensor::make_device(uint8_t bus_address) const {
    bme680_device dev{};
    dev.bus_address = bus_address;
    attach_callbacks(dev, *this);
    return dev;
}

// The index is compared with bus_calls_, which clear_log sets back to zero, so it counts from the
// last clear_log. Every call from there on fails until clear_faults.
void SimulatedSensor::fail_from(std::size_t index, Fault fault) {
    fail_from_ = index;
    fail_from_fault_ = fault;
}

void SimulatedSensor::clear_faults() {
    faults_.clear();
    matches_.clear();
    fail_from_ = SIZE_MAX;
}

void SimulatedSensor::clear_log() {
    log_.clear();
    bus_calls_ = 0;
}

// Full register address for an address as sent on the bus.
uint8_t SimulatedSensor::map(uint8_t reg) const {
    if (kind_ != BUS_SPI) {
        return reg;
    }
    // Drops the bit that marks a read on the bus, so reads and writes of one register map to the
    // same address.
    const auto addr7 = static_cast<uint8_t>(reg & SPI_ADDR_MASK);
    if (addr7 == MEM_PAGE) {
        return MEM_PAGE;  // the page register answers in either page
    }
    // Here the same bit is the top bit of the register address: with the upper page selected, 0x1D
    // on the bus means register 0x9D.
    return page() == SPI_PAGE_LOW_REGS ? addr7 : static_cast<uint8_t>(addr7 | SPI_READ);
}

// A fault set for exactly this index wins over the open-ended one from fail_from.
const Fault *SimulatedSensor::fault_for(std::size_t index) const {
    const auto it = faults_.find(index);
    if (it != faults_.end()) {
        return &it->second;
    }
    return index >= fail_from_ ? &fail_from_fault_ : nullptr;
}

// Logs a call; with the log off nothing is built, so long runs allocate nothing.
void SimulatedSensor::record(Call::Kind kind, uint8_t reg, const uint8_t *data, uint16_t len, uint32_t ms) {
    if (logging_) {
        log_.push_back(Call{kind, reg, len, ms,
                            data != nullptr ? std::vector<uint8_t>(data, data + len) : std::vector<uint8_t>{}});
    }
}

// nth counts from zero, starting when the fault is added: 0 hits the first matching call, 2 the
// third. Each entry fires once. The register is compared as sent on the bus, so a four-wire read
// has to be named with its read bit.
void SimulatedSensor::fail_matching(Call::Kind kind, uint8_t reg, Fault fault, unsigned nth) {
    matches_.push_back(Match{kind, reg, nth, 0, fault});
}

// The fault for the next bus call, by its index (reads and writes count,
// waits do not) or by its kind and register.
const Fault *SimulatedSensor::next_call_fault(Call::Kind kind, uint8_t reg) {
    const Fault *fault = fault_for(bus_calls_);
    // No early exit: every entry has to count this call, even when a fault is already found. The
    // last entry that fires wins, also over a fault by index.
    for (Match &m : matches_) {
        if (m.kind == kind && m.reg == reg && m.seen++ == m.nth) {
            fault = &m.fault;
        }
    }
    if (fault != nullptr) {
        // Built before the counter moves on, so the number in the message is the index the fault
        // was set for.
        last_error_ = BusError{EIO, "simulated bus fault at call " + std::to_string(bus_calls_)};
    }
    ++bus_calls_;
    return fault;
}

int8_t SimulatedSensor::protocol_error(std::string what) {
    // The list stops growing at 65 entries: 64 messages, then the marker.
    if (protocol_errors_.size() < kKeptProtocolErrors) {
        protocol_errors_.push_back(std::move(what));
    } else if (protocol_errors_.size() == kKeptProtocolErrors) {
        protocol_errors_.emplace_back("... and more");
    }
    return kProtocolError;
}

int8_t SimulatedSensor::read(uint8_t /*bus_address*/, uint8_t reg, uint8_t *data, uint16_t len) {
    // Blocks in real time, not simulated time, until hang_ is cleared from elsewhere. The call is
    // neither counted nor logged until then.
    while (hang_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Fault *fault = next_call_fault(Call::Kind::Read, reg);
    // delay_ms checks this as well, but a conversion held past its time by stuck_ can finish here
    // without a further wait.
    finish_measurement_if_due();
    int8_t status = 0;
    if (kind_ == BUS_SPI && (reg & SPI_READ) == 0) {
        status = protocol_error("four-wire read of " + hex_byte(reg) + " without the read bit");
    }
    // With Delivery::Data the bytes arrive although the call reports a failure.
    const bool deliver = status == 0 && (fault == nullptr || fault->delivery == Fault::Delivery::Data);
    if (deliver) {
        const uint8_t first = map(reg);
        // Just a read that starts at FIELD_DATA takes from the queue, and it uses up a whole block
        // however short it is. Bytes past the block come from the registers.
        const bool queued = first == FIELD_DATA && !field_queue_.empty();
        for (uint16_t i = 0; i < len; ++i) {
            const auto address = static_cast<uint8_t>(first + i);
            data[i] = queued && i < FIELD_DATA_LEN ? field_queue_.front()[i] : regs_[address];
        }
        if (queued) {
            field_queue_.erase(field_queue_.begin());
        }
    } else if (fault != nullptr && fault->delivery == Fault::Delivery::Garbage) {
        // A small xorshift generator seeded from the log length: the same sequence of logged calls
        // gives the same garbage on every run.
        uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(log_.size());
        for (uint16_t i = 0; i < len; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data[i] = static_cast<uint8_t>(x);
        }
    }
    // A protocol error keeps its own status, even when a fault was due on the same call.
    if (fault != nullptr && status == 0) {
        status = fault->status;
    }
    // Logged last, so that the entry holds the bytes handed to the driver.
    record(Call::Kind::Read, reg, data, len, 0);
    return status;
}

int8_t SimulatedSensor::write(uint8_t /*bus_address*/, uint8_t reg, const uint8_t *data, uint16_t len) {
    const Fault *fault = next_call_fault(Call::Kind::Write, reg);
    // Logged before any check, so failed and malformed writes show up too.
    record(Call::Kind::Write, reg, data, len, 0);
    // Has to come before store: a conversion that is due must end under the old settings, because
    // the skipped quantities are worked out from the control registers.
    finish_measurement_if_due();
    if (fault != nullptr) {
        return fault->status;  // a failed write changes nothing
    }
    if (kind_ == BUS_SPI && (reg & SPI_READ) != 0) {
        return protocol_error("four-wire write of " + hex_byte(reg) + " with the read bit");
    }
    if (len == 0) {
        return 0;
    }
    // The first register's value, then address/value pairs.
    store(map(reg), data[0]);
    // Five bytes hold one value and two pairs, at i = 1 and 3. Each address is mapped when its
    // turn comes, so a page change inside the write applies to the pairs after it.
    for (uint16_t i = 1; i + 1 < len; i += 2) {
        if (kind_ == BUS_SPI && (data[i] & SPI_READ) != 0) {
            return protocol_error("four-wire write of " + hex_byte(data[i]) + " with the read bit");
        }
        store(map(data[i]), data[i + 1]);
    }
    if (len % 2 == 0) {
        // The complete pairs have been stored and the call still returns 0; the odd byte is just
        // noted in the list.
        protocol_error("write of " + std::to_string(len) + " bytes at " + hex_byte(reg) + ": half a pair at the end");
    }
    return 0;
}

void SimulatedSensor::delay_ms(uint32_t ms) {
    record(Call::Kind::Delay, 0, nullptr, 0, ms);
    // Time moves first, so a wait of exactly the remaining time completes the conversion.
    now_ms_ += ms;
    finish_measurement_if_due();
}

void SimulatedSensor::store(uint8_t address, uint8_t value) {
    if (address == RESET) {
        if (value == RESET_CMD) {
            reset();
        }
        return;
    }
    if (read_only(address)) {
        // The returned code is dropped on purpose of the flow here: the bus write itself still
        // succeeds for the driver.
        protocol_error("write of " + hex_byte(value) + " to read-only register " + hex_byte(address));
        return;  // the chip ignores it
    }
    if (address == CTRL_MEAS) {
        const uint8_t old_mode = field_get(CTRL_MEAS_MODE, regs_[CTRL_MEAS]);
        uint8_t mode = field_get(CTRL_MEAS_MODE, value);
        // Plays a chip that does not obey a request to sleep: the old mode stays and one ignored
        // write is used up, while the other bits of the value are still taken.
        if (mode == 0 && old_mode != 0 && ignored_sleep_writes_ > 0) {
            --ignored_sleep_writes_;
            mode = old_mode;
        }
        regs_[CTRL_MEAS] = field_update(CTRL_MEAS_MODE, value, mode);
        // Just the step into forced mode starts a conversion; writing forced again while one runs
        // does not restart its time.
        if (mode == MODE_FORCED && old_mode != MODE_FORCED) {
            if (source_) {
                // The source is asked at the start, so the readings belong to that moment and not
                // to the end of the conversion.
                set_conditions(source_());
            }
            measuring_ = true;
            // measurement_ms reads CTRL_MEAS from the register file, so the new value must already
            // be stored above.
            ready_at_ms_ = now_ms_ + measurement_ms();
            // Otherwise a poll during the conversion would take the previous block for the new
            // one.
            regs_[FIELD_DATA] = field_update(FIELD0_NEW_DATA, regs_[FIELD_DATA], 0);
        } else if (mode == 0) {
            // Going to sleep abandons the running conversion, and no block is delivered.
            measuring_ = false;
        }
        return;
    }
    regs_[address] = value;
}

// The chip's own timing: every oversampling cycle of each quantity takes
// 1963 us; switching between the quantities, setting up the gas conversion
// and waking take 1908, 2385 and 500 us; then the heater phase runs for the
// time its wait code encodes. The conversion ends on the next millisecond.
uint32_t SimulatedSensor::measurement_ms() const {
    // Indexed by the oversampling code; 0 skips the quantity, and codes 5 to 7 all mean 16 cycles.
    static constexpr std::array<uint32_t, 8> kCycles = {0, 1, 2, 4, 8, 16, 16, 16};
    const uint8_t meas = regs_[CTRL_MEAS];
    const uint32_t cycles = kCycles[field_get(CTRL_MEAS_OSRS_T, meas)] + kCycles[field_get(CTRL_MEAS_OSRS_P, meas)] +
                            kCycles[field_get(CTRL_HUM_OSRS_H, regs_[CTRL_HUM])];
    // With 2, 16 and 1 cycles this is 19 * 1963 + 4793 = 42090 us, rounded up to 43 ms below.
    const uint32_t us = cycles * 1963u + 1908u + 2385u + 500u;
    uint32_t ms = (us + 999u) / 1000u;
    const uint8_t gas1 = regs_[CTRL_GAS1];
    if (field_get(CTRL_GAS1_RUN_GAS, gas1) != 0) {
        // Held to the last profile, so that the lookup stays inside the block of wait registers.
        const uint8_t profile = std::min<uint8_t>(field_get(CTRL_GAS1_NB_CONV, gas1), HEATER_BLOCK_LEN - 1);
        const uint8_t code = regs_[GAS_WAIT0 + profile];
        // The factor multiplies by 1, 4, 16 or 64: value 25 with factor 1 is 100 ms.
        ms += static_cast<uint32_t>(field_get(GAS_WAIT_VALUE, code)) << (2 * field_get(GAS_WAIT_FACTOR, code));
    }
    return ms;
}

void SimulatedSensor::inject_measurement() {
    std::array<uint8_t, 15> block = measurement_;
    // Stamps the block with the heater profile selected now. The change is made on a copy, so
    // measurement_ can be delivered again and again.
    block[0] = static_cast<uint8_t>((block[0] & kField0Kept) | FIELD0_NEW_DATA.mask |
                                    field_prep(FIELD0_GAS_PROFILE, field_get(CTRL_GAS1_NB_CONV, regs_[CTRL_GAS1])));
    std::copy(block.begin(), block.end(), regs_.begin() + FIELD_DATA);
}

// A skipped conversion leaves its skip value: 0x80000 for pressure and
// temperature, 0x8000 for humidity.
void SimulatedSensor::mark_skipped_conversions() {
    const uint8_t meas = regs_[CTRL_MEAS];
    const auto put20 = [this](uint8_t msb, uint32_t raw) {
        // 0x80000 becomes the bytes 0x80, 0x00, 0x00.
        regs_[msb] = static_cast<uint8_t>(raw >> 12);
        regs_[msb + 1] = static_cast<uint8_t>(raw >> 4);
        regs_[msb + 2] = field_prep(XLSB_VALUE, raw & 0x0F);
    };
    if (field_get(CTRL_MEAS_OSRS_P, meas) == 0) {
        put20(PRESS_MSB, SKIPPED_PRESS_TEMP);
    }
    if (field_get(CTRL_MEAS_OSRS_T, meas) == 0) {
        put20(TEMP_MSB, SKIPPED_PRESS_TEMP);
    }
    if (field_get(CTRL_HUM_OSRS_H, regs_[CTRL_HUM]) == 0) {
        regs_[HUM_MSB] = static_cast<uint8_t>(SKIPPED_HUM >> 8);
        regs_[HUM_MSB + 1] = static_cast<uint8_t>(SKIPPED_HUM);
    }
}

void SimulatedSensor::finish_measurement_if_due() {
    // While stuck_ is set the chip keeps reporting forced mode and no new data, however long the
    // driver waits.
    if (!measuring_ || stuck_ || now_ms_ < ready_at_ms_) {
        return;
    }
    measuring_ = false;
    // The order matters: the full block goes in first, then the skip values and the cleared gas
    // flags overwrite parts of it.
    inject_measurement();
    mark_skipped_conversions();
    if (field_get(CTRL_GAS1_RUN_GAS, regs_[CTRL_GAS1]) == 0) {
        regs_[kFieldEnd] = bits_update(kGasValidStable, regs_[kFieldEnd], 0);  // no gas measured
    }
    // Changes just the mode bits; the oversampling settings stay for the next conversion.
    regs_[CTRL_MEAS] = field_update(CTRL_MEAS_MODE, regs_[CTRL_MEAS], MODE_SLEEP);
}

}  // namespace bme680::sim
