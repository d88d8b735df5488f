/*
 * Routes the C driver's bus and delay callbacks to whichever Bus the current thread has made
 * active, since the callbacks receive no object pointer of their own.
 */
#include "bme680/bus.hpp"

namespace bme680 {
namespace {

thread_local Bus *g_active = nullptr;

int8_t read_cb(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    return g_active != nullptr ? g_active->read(bus_address, reg, data, len) : kNoActiveBus;
}

int8_t write_cb(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    return g_active != nullptr ? g_active->write(bus_address, reg, data, len) : kNoActiveBus;
}

void delay_cb(uint32_t ms) {
    if (g_active != nullptr) {
        g_active->delay_ms(ms);
    }
}

}  // namespace

ActiveBus::ActiveBus(Bus &bus) : previous_(g_active) {
    g_active = &bus;
}

// Putting back the earlier bus lets scopes nest, provided they end in reverse order on the same
// thread.
ActiveBus::~ActiveBus() {
    g_active = previous_;
}

Bus *active_bus() {
    return g_active;
}

void attach_callbacks(bme680_device &dev, const Bus &bus) {
    dev.bus_kind = bus.kind();
    dev.bus_read = read_cb;
    dev.bus_write = write_cb;
    dev.delay_ms = delay_cb;
}

// Bits above the low byte are dropped: 0x161 gives 0x61.
std::string hex_byte(unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string{"0x"} + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

}  // namespace bme680
