// The Linux transports' messages, checked at the system-call seam against a
// fake kernel that hands the transfers to the simulated sensor.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bme680/linux/linux_bus.hpp"
#include "bme680/sensor.hpp"
#include "registers.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using linux_bus::BusError;
using linux_bus::I2cBus;
using linux_bus::SpiBus;

// One transfer as the kernel saw it.
struct Transfer {
    bool read = false;
    uint8_t command = 0;         // SMBus command byte, or the first SPI byte
    std::vector<uint8_t> bytes;  // written data, or the length of a read
    // Counts the data without the command byte. An I2C read puts its size here and leaves bytes
    // empty.
    uint16_t len = 0;
};

// Tests script failures through open_errno and transfer_errno, and read what the bus did from the
// recorded fields. A transfer is recorded before it is failed or passed on, so a failed one shows
// up too. A bus goes on calling its kernel after open, so a test must declare the kernel first and
// let it outlive the bus.
class FakeKernel final : public linux_bus::SysCalls {
public:
    explicit FakeKernel(bme680_bus_kind kind) : sensor(kind) {}

    int open(const char *path, int /*flags*/) override {
        opened = path;
        // Counted before the errno check, so a refused open counts as well.
        ++opens;
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        // Zero or above means success. The other calls ignore the descriptor, so the same number
        // serves each open.
        return 3;
    }
    int close(int /*fd*/) override {
        ++closes;
        return 0;
    }
    // Accepts whatever path it is given, so the tests need no device node on the machine that runs
    // them.
    int check_char_device(const char * /*path*/) override { return 0; }
    // Advances simulated time instead of waiting, so a sleep costs the test no real time.
    void sleep_ms(uint32_t ms) override { sensor.delay_ms(ms); }  // the sensor's clock

    int ioctl(int /*fd*/, unsigned long request, void *arg) override {
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long *>(arg) = funcs;
            return 0;
        }
        if (request == I2C_SLAVE) {
            // I2C_SLAVE passes the address itself in the pointer argument, so it is converted back
            // to a number and must not be dereferenced.
            selected.push_back(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg)));
            return 0;
        }
        if (request == I2C_SMBUS) {
            return smbus(*static_cast<i2c_smbus_ioctl_data *>(arg));
        }
        if (request == SPI_IOC_WR_MODE) {
            spi_mode = *static_cast<uint8_t *>(arg);
            return 0;
        }
        if (request == SPI_IOC_WR_BITS_PER_WORD) {
            spi_bits = *static_cast<uint8_t *>(arg);
            return 0;
        }
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            spi_speed = *static_cast<uint32_t *>(arg);
            return 0;
        }
        // The count is part of the request number, so a message of two transfers would not match
        // here and would end in ENOTTY below.
        if (request == SPI_IOC_MESSAGE(1)) {
            return spi(*static_cast<spi_ioc_transfer *>(arg));
        }
        // A request not handled above fails, as on a device that does not know it, rather than
        // passing unnoticed.
        errno = ENOTTY;
        return -1;
    }

    sim::SimulatedSensor sensor;
    std::string opened;
    int open_errno = 0;
    int opens = 0;
    int closes = 0;
    // Zero lets transfers through; another value becomes the errno of each transfer until a test
    // changes it.
    int transfer_errno = 0;
    unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_I2C_BLOCK;
    // One entry per I2C_SLAVE request, in order. smbus() uses the last one as the address, so a
    // transfer needs a selection before it: back() on an empty vector is undefined.
    std::vector<uint8_t> selected;
    std::vector<Transfer> transfers;
    // 0xFF is not one of the modes 0 to 3, which shows whether the bus has set a mode.
    uint8_t spi_mode = 0xFF;
    uint8_t spi_bits = 0;
    uint32_t spi_speed = 0;

private:
    int fail_transfer() {
        errno = transfer_errno;
        return -1;
    }

    int smbus(i2c_smbus_ioctl_data &a) {
        EXPECT_EQ(a.size, static_cast<uint32_t>(I2C_SMBUS_I2C_BLOCK_DATA));
        // In an I2C-block transfer block[0] carries the count and the data starts at block[1]. For
        // a read the caller fills in the count too, as the number of bytes wanted.
        const uint8_t n = a.data->block[0];
        EXPECT_LE(n, I2C_SMBUS_BLOCK_MAX);
        if (a.read_write == I2C_SMBUS_READ) {
            transfers.push_back(Transfer{true, a.command, {}, n});
            if (transfer_errno != 0) {
                return fail_transfer();
            }
            return sensor.read(selected.back(), a.command, &a.data->block[1], n) == 0 ? 0 : -1;
        }
        // The two pointers form a range, so n bytes are copied, starting after the count byte.
        transfers.push_back(Transfer{false, a.command, {&a.data->block[1], &a.data->block[1] + n}, n});
        if (transfer_errno != 0) {
            return fail_transfer();
        }
        return sensor.write(selected.back(), a.command, &a.data->block[1], n) == 0 ? 0 : -1;
    }

    // The buffers arrive as integers and are turned back into pointers. One length covers both
    // directions and includes the command byte: reading one register takes len 2, with the command
    // in tx[0] and the answer in rx[1].
    int spi(const spi_ioc_transfer &x) {
        const auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(x.tx_buf));
        auto *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(x.rx_buf));
        const auto data_len = static_cast<uint16_t>(x.len - 1);
        // Bit 7 of the first byte marks a read: 0xD0 has it set, 0x74 has not.
        const bool is_read = (tx[0] & 0x80) != 0;
        transfers.push_back(Transfer{is_read, tx[0], {tx + 1, tx + x.len}, data_len});
        if (transfer_errno != 0) {
            return fail_transfer();
        }
        // This byte is clocked in while the command goes out and holds no data. A bus that did not
        // skip it would return 0xFF as the first register.
        rx[0] = 0xFF;
        // SPI has no device address, hence the 0. The sensor gets the command with its read bit
        // still in place.
        const int8_t status =
            is_read ? sensor.read(0, tx[0], rx + 1, data_len) : sensor.write(0, tx[0], tx + 1, data_len);
        return status == 0 ? 0 : -1;
    }
};

TEST(I2cBus, OpensByNumberAndChecksTheAdapter) {
    FakeKernel k(BUS_I2C);
    BusError error;
    EXPECT_NE(I2cBus::open("1", error, k), nullptr);
    EXPECT_EQ(k.opened, "/dev/i2c-1");
    EXPECT_NE(I2cBus::open("/dev/i2c-7", error, k), nullptr);
    EXPECT_EQ(k.opened, "/dev/i2c-7");

    k.funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA;  // no I2C-block transfers
    EXPECT_EQ(I2cBus::open("1", error, k), nullptr);
    EXPECT_EQ(error.message, "the adapter of /dev/i2c-1 cannot do I2C-block transfers");

    // funcs still lacks the block bit here, so this also shows that a failed open is reported
    // ahead of the adapter check.
    k.open_errno = EACCES;
    EXPECT_EQ(I2cBus::open("1", error, k), nullptr);
    EXPECT_EQ(error.error_number, EACCES);
    EXPECT_EQ(error.message, "cannot open /dev/i2c-1: Permission denied");
}

TEST(I2cBus, LongReadsSplitIntoBlocksOfThirtyTwo) {
    FakeKernel k(BUS_I2C);
    BusError error;
    auto bus = I2cBus::open("1", error, k);
    ASSERT_NE(bus, nullptr);
    std::vector<uint8_t> data(41);
    ASSERT_EQ(bus->read(0x76, 0x89, data.data(), 25), 0);
    // The 25 bytes above fit in one transfer. These 41 need two: 32 for 0xC0 to 0xDF, then 9 from
    // 0xC0 + 32 = 0xE0, which makes three in all.
    ASSERT_EQ(bus->read(0x76, 0xC0, data.data(), 41), 0);
    ASSERT_EQ(k.transfers.size(), 3u);
    EXPECT_EQ(k.transfers[0].command, 0x89);
    EXPECT_EQ(k.transfers[0].len, 25);
    EXPECT_EQ(k.transfers[1].command, 0xC0);
    EXPECT_EQ(k.transfers[1].len, 32);
    EXPECT_EQ(k.transfers[2].command, 0xE0);
    EXPECT_EQ(k.transfers[2].len, 9);
    // Index 33 is 0xE1 - 0xC0, the second byte of the second block, so that block must be stored
    // right behind the first 32 bytes.
    EXPECT_EQ(data[33], sim::kHarnessCalib2[0]);        // register 0xE1 arrived in place
    EXPECT_EQ(k.selected, std::vector<uint8_t>{0x76});  // the address is selected once
}

TEST(I2cBus, LongWritesSplitAtPairBoundaries) {
    FakeKernel k(BUS_I2C);
    BusError error;
    auto bus = I2cBus::open("1", error, k);
    ASSERT_NE(bus, nullptr);
    // 19 registers, 0x50..0x62: the driver's packing of its longest write.
    std::vector<uint8_t> data{0};
    // The first register travels as the command, so the data opens with its value alone; each
    // later register adds its address and its value. That makes 1 + 18 * 2 = 37 bytes, and
    // register 0x50 + i gets the value i.
    for (uint8_t i = 1; i < 19; ++i) {
        data.push_back(static_cast<uint8_t>(0x50 + i));
        data.push_back(i);
    }
    ASSERT_EQ(data.size(), 37u);
    ASSERT_EQ(bus->write(0x76, 0x50, data.data(), 37), 0);
    // A block could take 32 bytes, but the first part stops at 31: the value of 0x50 and 15 pairs
    // up to 0x5F. A 32nd byte would be the address 0x60 cut off from its value. That address
    // becomes the second command instead, with 5 bytes behind it: 31 + 1 + 5 = 37.
    ASSERT_EQ(k.transfers.size(), 2u);
    EXPECT_EQ(k.transfers[0].command, 0x50);
    EXPECT_EQ(k.transfers[0].bytes, std::vector<uint8_t>(data.begin(), data.begin() + 31));
    EXPECT_EQ(k.transfers[1].command, 0x60);
    EXPECT_EQ(k.transfers[1].bytes, (std::vector<uint8_t>{16, 0x61, 17, 0x62, 18}));
    for (uint8_t i = 0; i < 19; ++i) {
        EXPECT_EQ(k.sensor.reg(static_cast<uint8_t>(0x50 + i)), i);
    }
}

TEST(I2cBus, AnUnansweredTransferNamesTheAddress) {
    FakeKernel k(BUS_I2C);
    BusError error;
    auto bus = I2cBus::open("1", error, k);
    ASSERT_NE(bus, nullptr);
    uint8_t byte = 0;
    for (const int err : {ENXIO, EREMOTEIO, ENODEV}) {  // as different adapters report it
        k.transfer_errno = err;
        EXPECT_NE(bus->read(0x77, 0xD0, &byte, 1), 0);
        EXPECT_EQ(bus->last_error().message, "no device answers at 0x77 on /dev/i2c-1");
        EXPECT_EQ(bus->last_error().error_number, err);
    }
    // EIO is not taken to mean an unanswered address, so the message gives the system's text for
    // it.
    k.transfer_errno = EIO;
    EXPECT_NE(bus->write(0x77, 0x74, &byte, 1), 0);
    EXPECT_EQ(bus->last_error().error_number, EIO);
    EXPECT_EQ(bus->last_error().message, "I2C transfer with 0x77 on /dev/i2c-1 failed: Input/output error");
}

TEST(SpiBus, OneFullDuplexTransferPerCall) {
    FakeKernel k(BUS_SPI);
    BusError error;
    auto bus = SpiBus::open("/dev/spidev0.0", {3, 2000000}, error, k);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(k.spi_mode, SPI_MODE_3);
    EXPECT_EQ(k.spi_bits, 8);
    EXPECT_EQ(k.spi_speed, 2000000u);
    // The test selects the page itself, since the bus sends nothing of its own: two calls have to
    // show up as two transfers.
    k.sensor.set_page(0x00);
    uint8_t id = 0;
    ASSERT_EQ(bus->read(0, 0xD0, &id, 1), 0);
    EXPECT_EQ(id, 0x61);
    // 0xAA is for 0x74, the register named in the call; 0x55 is for 0x75.
    const uint8_t pairs[] = {0xAA, 0x75, 0x55};
    k.sensor.set_page(0x10);
    ASSERT_EQ(bus->write(0, 0x74, pairs, 3), 0);
    ASSERT_EQ(k.transfers.size(), 2u);
    EXPECT_EQ(k.transfers[0].command, 0xD0);
    EXPECT_EQ(k.transfers[0].len, 1);
    EXPECT_EQ(k.transfers[1].command, 0x74);
    EXPECT_EQ(k.transfers[1].bytes, (std::vector<uint8_t>{0xAA, 0x75, 0x55}));
    EXPECT_EQ(k.sensor.reg(reg::kConfig), 0x55);

    EXPECT_EQ(SpiBus::open("/dev/spidev0.0", {1, 1000000}, error, k), nullptr);
    EXPECT_EQ(error.message, "SPI mode 1 is not 0 or 3");
}

// /dev/i2c-1 or /dev/spidev0.0 on the fake kernel.
std::unique_ptr<linux_bus::LinuxBus> open_bus(FakeKernel &k, bme680_bus_kind kind, linux_bus::SpiOptions spi = {}) {
    // The reason for a failed open stays in this local; callers see nullptr and nothing more.
    BusError error;
    if (kind == BUS_I2C) {
        return I2cBus::open("1", error, k);
    }
    return SpiBus::open("/dev/spidev0.0", spi, error, k);
}

// A released bus lets go of its device and opens it again, configured and
// with the address selected anew, at the next transfer; a device that is
// gone by then fails that transfer with the cause.
TEST(LinuxBusRelease, ReopensAtTheNextTransfer) {
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        SCOPED_TRACE(kind == BUS_SPI ? "spi" : "i2c");
        FakeKernel k(kind);
        const auto bus = open_bus(k, kind, {3, 2000000});
        ASSERT_NE(bus, nullptr);
        uint8_t id = 0;
        ASSERT_EQ(bus->read(0x76, 0xD0, &id, 1), 0);
        bus->release();
        // Checked straight after release(), so the close cannot wait for the bus to be destroyed.
        EXPECT_EQ(k.closes, 1);
        // Wipes the recorded mode, so the 3 expected below has to come from the second open.
        k.spi_mode = 0xFF;
        ASSERT_EQ(bus->read(0x76, 0xD0, &id, 1), 0);
        EXPECT_EQ(k.opens, 2);
        if (kind == BUS_I2C) {
            EXPECT_EQ(k.selected, (std::vector<uint8_t>{0x76, 0x76})) << "the new descriptor selects again";
        } else {
            EXPECT_EQ(k.spi_mode, 3) << "the new descriptor is configured again";
        }
        bus->release();
        // The device vanishes after release() has closed it, so the next read has to reopen it and
        // fails there.
        k.open_errno = ENOENT;
        EXPECT_EQ(bus->read(0x76, 0xD0, &id, 1), -1);
        EXPECT_EQ(bus->last_error().error_number, ENOENT);
        EXPECT_NE(bus->last_error().message.find("cannot open"), std::string::npos) << bus->last_error().message;
        k.open_errno = 0;
        EXPECT_EQ(bus->read(0x76, 0xD0, &id, 1), 0) << "and once it is back, it works again";
    }
}

// The whole stack: C++ API, driver, transport, kernel seam, sensor.
TEST(LinuxStack, MeasuresOverBothBuses) {
    for (const bme680_bus_kind kind : {BUS_I2C, BUS_SPI}) {
        FakeKernel k(kind);
        const auto bus = open_bus(k, kind);
        ASSERT_NE(bus, nullptr);
        Sensor sensor(*bus, 0x76);
        ASSERT_TRUE(sensor.init());
        const auto m = sensor.measure(Settings{});
        ASSERT_TRUE(m) << m.error().message;
        // Exact equality on purpose: both buses must yield the same figures.
        EXPECT_EQ(m.value().temperature_c, kHarness.temperature_c);
        EXPECT_EQ(m.value().pressure_pa, kHarness.pressure_pa);
        EXPECT_EQ(m.value().humidity_pct, kHarness.humidity_pct);
        EXPECT_EQ(m.value().gas_ohm, kHarness.gas_ohm);
    }
}

}  // namespace
}  // namespace bme680::test
