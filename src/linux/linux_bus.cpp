/*
 * Carries register reads and writes to the sensor through Linux's I2C and SPI device files. Both
 * buses share the opening, closing and error recording of LinuxBus and add their own configure
 * step, which has to succeed on a new descriptor before it is used. A transfer first calls reopen,
 * so a bus whose descriptor was released opens and configures itself again on the next read or
 * write. System calls go through a SysCalls object, failures come back as -1, and the reason is
 * kept in error_.
 */
#include "bme680/linux/linux_bus.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bme680::linux_bus {
namespace {

// Forwards each call to the kernel. open adds O_CLOEXEC, so a program started by exec does not
// inherit the descriptor.
class RealSysCalls final : public SysCalls {
public:
    int open(const char *path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    // Returns 0 or an errno value rather than -1. ENOTTY stands for a path that exists but is not
    // a character device.
    int check_char_device(const char *path) override {
        struct stat st {};
        if (::stat(path, &st) != 0) {
            return errno;
        }
        return S_ISCHR(st.st_mode) ? 0 : ENOTTY;
    }
    void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Digits only: "1" becomes "/dev/i2c-1" in i2c_bus_path, while an empty string or a full path is
// passed through unchanged.
bool is_number(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

SysCalls &system_calls() {
    static RealSysCalls calls;
    return calls;
}

std::string i2c_bus_path(const std::string &bus) {
    return is_number(bus) ? "/dev/i2c-" + bus : bus;
}

LinuxBus::~LinuxBus() {
    if (fd_ >= 0) {
        sys_.close(fd_);
    }
}

void LinuxBus::release() {
    if (fd_ >= 0) {
        sys_.close(fd_);
        fd_ = -1;
    }
}

// On failure the descriptor is released, because one that opened but was not configured would
// otherwise pass the fd_ check above on the next call and be used as it is. error_ was filled
// before the release, so a close cannot alter the reported reason.
bool LinuxBus::reopen() {
    if (fd_ >= 0) {
        return true;
    }
    if (open_device() && configure()) {
        return true;
    }
    release();
    return false;
}

void LinuxBus::delay_ms(uint32_t ms) {
    sys_.sleep_ms(ms);
}

// Takes the reason from errno, so it has to be called before another system call can overwrite it.
// The constant -1 lets a transfer return the result directly.
int8_t LinuxBus::fail(const std::string &what) {
    error_.error_number = errno;
    error_.message = what + ": " + std::strerror(errno);
    return -1;
}

bool LinuxBus::open_device() {
    const int not_device = sys_.check_char_device(path_.c_str());
    // Only ENOTTY ends here. Other results, such as a missing path, go on to open, whose own errno
    // then gives the message.
    if (not_device == ENOTTY) {
        error_ = BusError{ENOTTY, path_ + " is not a device"};
        return false;
    }
    fd_ = sys_.open(path_.c_str(), O_RDWR);
    if (fd_ < 0) {
        fail("cannot open " + path_);
        return false;
    }
    return true;
}

std::unique_ptr<I2cBus> I2cBus::open(const std::string &bus, BusError &error, SysCalls &sys) {
    std::unique_ptr<I2cBus> i2c(new I2cBus(sys, i2c_bus_path(bus)));
    if (i2c->open_device() && i2c->configure()) {
        return i2c;
    }
    // The reason is copied out before i2c is destroyed; its destructor closes a descriptor that
    // opened but failed to configure.
    error = i2c->error_;
    return nullptr;
}

// The adapter must do I2C-block transfers; a new descriptor has no address
// selected yet.
bool I2cBus::configure() {
    // No uint8_t equals -1, so the next select is sure to issue I2C_SLAVE.
    selected_ = -1;
    unsigned long funcs = 0;
    if (sys_.ioctl(fd_, I2C_FUNCS, &funcs) < 0) {
        fail("cannot query the adapter of " + path_);
        return false;
    }
    if ((funcs & I2C_FUNC_SMBUS_READ_I2C_BLOCK) == 0 || (funcs & I2C_FUNC_SMBUS_WRITE_I2C_BLOCK) == 0) {
        error_ = BusError{EOPNOTSUPP, "the adapter of " + path_ + " cannot do I2C-block transfers"};
        return false;
    }
    return true;
}

bool I2cBus::select(uint8_t bus_address) {
    if (selected_ == bus_address) {
        return true;
    }
    // I2C_SLAVE takes the address itself as its argument.
    if (sys_.ioctl(
            fd_, I2C_SLAVE,
            reinterpret_cast<void *>(static_cast<uintptr_t>(bus_address))) <  // NOLINT(performance-no-int-to-ptr)
        0) {
        fail("cannot select address " + hex_byte(bus_address) + " on " + path_);
        return false;
    }
    // Remembered only after the ioctl succeeded, so a failed selection is tried again by the next
    // transfer.
    selected_ = bus_address;
    return true;
}

// A transfer that nobody acknowledged gets the message users look for.
// Adapters say so in different words: ENXIO, EREMOTEIO, ENODEV (i2c-stub),
// or ETIMEDOUT.
int8_t I2cBus::transfer_error(uint8_t bus_address) {
    const int err = errno;
    if (err == ENXIO || err == EREMOTEIO || err == ENODEV || err == ETIMEDOUT) {
        error_ = BusError{err, "no device answers at " + hex_byte(bus_address) + " on " + path_};
        return -1;
    }
    return fail("I2C transfer with " + hex_byte(bus_address) + " on " + path_ + " failed");
}

// Splits a long read into blocks, each starting at the register after the last byte received. With
// a block limit of 32, 40 bytes from 0x89 are read as 32 at 0x89 and 8 at 0xA9. If a later block
// fails, data already holds the earlier ones.
int8_t I2cBus::read(uint8_t bus_address, uint8_t reg, uint8_t *data, uint16_t len) {
    if (!reopen() || !select(bus_address)) {
        return -1;
    }
    for (uint16_t done = 0; done < len;) {
        const auto chunk = static_cast<uint8_t>(std::min<uint16_t>(kBlockMax, static_cast<uint16_t>(len - done)));
        i2c_smbus_data block{};
        block.block[0] = chunk;
        i2c_smbus_ioctl_data args{I2C_SMBUS_READ, static_cast<uint8_t>(reg + done), I2C_SMBUS_I2C_BLOCK_DATA, &block};
        if (sys_.ioctl(fd_, I2C_SMBUS, &args) < 0) {
            return transfer_error(bus_address);
        }
        std::memcpy(data + done, &block.block[1], chunk);
        done = static_cast<uint16_t>(done + chunk);
    }
    return 0;
}

// data holds the first register's value, then address/value pairs; longer
// writes are split at pair boundaries, each part led by its own register.
int8_t I2cBus::write(uint8_t bus_address, uint8_t reg, const uint8_t *data, uint16_t len) {
    if (!reopen() || !select(bus_address)) {
        return -1;
    }
    uint8_t command = reg;
    uint16_t pos = 0;
    while (pos < len) {
        // The register's value plus as many whole pairs as fit.
        uint16_t chunk = std::min<uint16_t>(static_cast<uint16_t>(len - pos), kBlockMax);
        // A part that is not the last must have odd length: one value plus whole pairs. With a
        // limit of 32 and len 35, the first part is cut to 31 bytes, data[31] becomes the next
        // command, and the last 3 bytes follow.
        if (chunk < len - pos && chunk % 2 == 0) {
            --chunk;
        }
        i2c_smbus_data block{};
        block.block[0] = static_cast<uint8_t>(chunk);
        std::memcpy(&block.block[1], data + pos, chunk);
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &block};
        if (sys_.ioctl(fd_, I2C_SMBUS, &args) < 0) {
            return transfer_error(bus_address);
        }
        pos = static_cast<uint16_t>(pos + chunk);
        if (pos < len) {
            command = data[pos];
            ++pos;
        }
    }
    return 0;
}

std::unique_ptr<SpiBus> SpiBus::open(const std::string &path, SpiOptions options, BusError &error, SysCalls &sys) {
    std::unique_ptr<SpiBus> spi(new SpiBus(sys, path, options));
    // Checked before the device is opened, so a refused mode never reaches the driver.
    if (options.mode != SPI_MODE_0 && options.mode != SPI_MODE_3) {
        error = BusError{EINVAL, "SPI mode " + std::to_string(options.mode) + " is not 0 or 3"};
        return nullptr;
    }
    if (spi->open_device() && spi->configure()) {
        return spi;
    }
    error = spi->error_;
    return nullptr;
}

bool SpiBus::configure() {
    uint8_t mode = options_.mode;
    uint8_t bits = 8;
    uint32_t speed = options_.speed_hz;
    if (sys_.ioctl(fd_, SPI_IOC_WR_MODE, &mode) < 0 || sys_.ioctl(fd_, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
        sys_.ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        fail("cannot configure " + path_);
        return false;
    }
    return true;
}

// One full-duplex transfer: the address byte (the driver has set or cleared
// its read bit), then len bytes clocked out of `out` (zeros when null) while
// len bytes come in (kept in `in` when not null).
int8_t SpiBus::exchange(uint8_t reg, const uint8_t *out, uint8_t *in, uint16_t len) {
    // The buffers below have a fixed size, so a longer transfer is refused before anything is
    // copied. errno is set by hand because fail reads it.
    if (len > kMaxData) {
        errno = EINVAL;
        return fail("SPI transfer of " + std::to_string(len) + " bytes on " + path_);
    }
    if (!reopen()) {
        return -1;
    }
    std::array<uint8_t, kMaxData + 1> tx{};
    std::array<uint8_t, kMaxData + 1> rx{};
    tx[0] = reg;
    if (out != nullptr) {
        std::memcpy(&tx[1], out, len);
    }
    spi_ioc_transfer xfer{};
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
    xfer.len = static_cast<uint32_t>(len + 1);
    xfer.speed_hz = options_.speed_hz;
    xfer.bits_per_word = 8;
    if (sys_.ioctl(fd_, SPI_IOC_MESSAGE(1), &xfer) < 0) {
        return fail("SPI transfer on " + path_ + " failed");
    }
    // rx[0] arrived while the address byte was going out, so the register data starts at rx[1].
    if (in != nullptr) {
        std::memcpy(in, &rx[1], len);
    }
    return 0;
}

// The bus address is ignored, since on SPI the device file already determines the chip select.
int8_t SpiBus::read(uint8_t /*bus_address*/, uint8_t reg, uint8_t *data, uint16_t len) {
    return exchange(reg, nullptr, data, len);
}

int8_t SpiBus::write(uint8_t /*bus_address*/, uint8_t reg, const uint8_t *data, uint16_t len) {
    return exchange(reg, data, nullptr, len);
}

}  // namespace bme680::linux_bus
