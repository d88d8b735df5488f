// Linux transports: I2C through i2c-dev (SMBus I2C-block transfers) and SPI
// through spidev. They only move bytes; the driver speaks the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bme680/bus.hpp"

namespace bme680::linux_bus {

// The system calls the transports make, behind one seam so that the
// messages they form can be checked without a kernel.
class SysCalls {
public:
    virtual ~SysCalls() = default;
    virtual int open(const char *path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    // 0 for a character device, else an errno value (ENOENT, ENOTTY, ...).
    virtual int check_char_device(const char *path) = 0;
    virtual void sleep_ms(uint32_t ms) = 0;
};

// The real system calls.
SysCalls &system_calls();

using bme680::BusError;

// Common part: file descriptor, error keeping and the wait.
class LinuxBus : public Bus {
public:
    ~LinuxBus() override;
    void delay_ms(uint32_t ms) override;
    // Closes the device; the next transfer opens and configures it again.
    void release() override;
    [[nodiscard]] BusError last_error() const override { return error_; }
    [[nodiscard]] const std::string &path() const { return path_; }

protected:
    LinuxBus(SysCalls &sys, std::string path) : sys_(sys), path_(std::move(path)) {}
    bool open_device();
    // Opens and configures the device again after release(); false with
    // the error recorded when it cannot.
    bool reopen();
    virtual bool configure() = 0;
    int8_t fail(const std::string &what);  // records errno, returns -1

    SysCalls &sys_;
    std::string path_;
    int fd_ = -1;
    BusError error_;
};

// "1" or "/dev/i2c-1" to a device path.
std::string i2c_bus_path(const std::string &bus);

class I2cBus final : public LinuxBus {
public:
    // Opens the bus and checks that the adapter can do I2C-block transfers;
    // false with last_error() set otherwise.
    static std::unique_ptr<I2cBus> open(const std::string &bus, BusError &error, SysCalls &sys = system_calls());

    int8_t read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) override;
    int8_t write(uint8_t bus_address, uint8_t reg, const uint8_t *data, uint16_t len) override;
    [[nodiscard]] bme680_bus_kind kind() const override { return BUS_I2C; }

    // Largest data part of one SMBus I2C-block transfer.
    static constexpr uint16_t kBlockMax = 32;

private:
    I2cBus(SysCalls &sys, std::string path) : LinuxBus(sys, std::move(path)) {}
    bool configure() override;
    bool select(uint8_t bus_address);
    int8_t transfer_error(uint8_t bus_address);
    int selected_ = -1;
};

struct SpiOptions {
    uint8_t mode = 0;             // SPI mode 0 or 3
    uint32_t speed_hz = 1000000;  // the sensor takes up to 10 MHz
};

class SpiBus final : public LinuxBus {
public:
    static std::unique_ptr<SpiBus> open(const std::string &path, SpiOptions options, BusError &error,
                                        SysCalls &sys = system_calls());

    int8_t read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) override;
    int8_t write(uint8_t bus_address, uint8_t reg, const uint8_t *data, uint16_t len) override;
    [[nodiscard]] bme680_bus_kind kind() const override { return BUS_SPI; }

    // Longest transfer: the address byte and 255 data bytes.
    static constexpr uint16_t kMaxData = 255;

private:
    SpiBus(SysCalls &sys, std::string path, SpiOptions options) : LinuxBus(sys, std::move(path)), options_(options) {}
    bool configure() override;
    int8_t exchange(uint8_t reg, const uint8_t *out, uint8_t *in, uint16_t len);
    SpiOptions options_;
};

}  // namespace bme680::linux_bus
