// A bus that moves bytes for the driver, and the glue that lets the driver's
// plain callbacks (which carry no context) reach it.
#pragma once

#include <cstdint>
#include <string>

#include "bme680/bme680.h"

namespace bme680 {

// What the transport saw when a transfer failed.
struct BusError {
    int error_number = 0;  // errno, 0 when none
    std::string message;   // complete sentence, e.g. "cannot open /dev/i2c-1: Permission denied"
};

// Status the callbacks return when no bus is active on the calling thread;
// transports never return it.
inline constexpr int8_t kNoActiveBus = -128;

// One sensor's bus: the driver's three callbacks as virtual functions.
class Bus {
public:
    Bus() = default;
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    virtual ~Bus() = default;

    // Fill data with len bytes from consecutive registers starting at reg.
    virtual int8_t read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) = 0;
    // Send reg followed by the len bytes of data.
    virtual int8_t write(uint8_t bus_address, uint8_t reg, const uint8_t *data, uint16_t len) = 0;
    virtual void delay_ms(uint32_t ms) = 0;
    // The bus kind the driver must speak on this bus.
    [[nodiscard]] virtual bme680_bus_kind kind() const = 0;
    // The transport's account of its last failed transfer; empty when it
    // keeps none.
    [[nodiscard]] virtual BusError last_error() const { return {}; }
    // Lets go of what the bus holds open (a device file) until the next
    // transfer opens it again; a long-running caller does this between
    // samples, so that the bus's driver can be unloaded meanwhile.
    virtual void release() {}
};

// Makes a bus the one that the callbacks of this thread reach, for the
// lifetime of the guard; the previous one is restored afterwards, so guards
// nest and several sensors can be used in turn.
class ActiveBus {
public:
    explicit ActiveBus(Bus &bus);
    ~ActiveBus();
    ActiveBus(const ActiveBus &) = delete;
    ActiveBus &operator=(const ActiveBus &) = delete;

private:
    Bus *previous_;
};

// The bus active on this thread, or nullptr.
Bus *active_bus();

// Points the record's callbacks at the active bus and sets its bus kind.
// With no active bus the bus callbacks fail with kNoActiveBus.
void attach_callbacks(bme680_device &dev, const Bus &bus);

// A byte as messages write addresses, registers and chip ids: "0x76".
std::string hex_byte(unsigned value);

}  // namespace bme680
