// Register access: every bus transfer of the driver goes through access(),
// which applies the bus's layout (regs::BusLayout, internal.hpp): its read
// bit and, on a paged bus, the page selection.

#include "bme680/bme680.h"
#include "internal.hpp"
#include "regs.hpp"

namespace bme680::internal {
namespace {

using namespace regs;

enum class Direction : uint8_t { Read, Write };

// The callback for the direction, with the register as the bus carries it
// (on the four-wire bus: bit 7 set to read, clear to write). Reads go
// through read_on_page (internal.hpp), which the readout calls directly.
[[gnu::always_inline]] inline int8_t transfer(Direction dir, uint8_t reg, uint8_t *data, uint16_t len,
                                              bme680_device *dev) {
    if (dir == Direction::Read) {
        return read_on_page(reg, data, len, dev);
    }
    const auto wire_reg = static_cast<uint8_t>(reg & write_mask(dev));
    return bus_status(dev, dev->bus_write(dev->bus_address, wire_reg, data, len));
}

// The write of registers given one by one: the first register as the
// register argument, then its value and address/value pairs for the others
// (2n - 1 bytes). Only this frame holds the pair buffer.
[[gnu::noinline]] int8_t write_pairs(const uint8_t *reg, const uint8_t *data, uint8_t len, bme680_device *dev) {
    uint8_t pairs[2 * kMaxWriteRegs];
    const uint8_t addr_mask = write_mask(dev);
    uint8_t *out = pairs;
    for (uint8_t i = 0; i < len; ++i) {
        *out++ = reg[i] & addr_mask;
        *out++ = data[i];
    }
    return transfer(Direction::Write, reg[0], &pairs[1], static_cast<uint16_t>(2 * len - 1), dev);
}

// Every transfer of the driver goes through here: on a paged bus the page
// of reg is selected first, and a transfer whose page selection failed
// is not made, as it could reach the wrong register. `send` then makes the
// transfer itself; inlined into each caller, so that the page selection and
// a multi-register write's pair buffer never share the stack.
template <class Send>
[[gnu::always_inline]] inline int8_t access(uint8_t reg, bme680_device *dev, Send send) {
    const int8_t rslt = select_page(reg, dev);
    return rslt != RESULT_OK ? rslt : send();
}

}  // namespace

int8_t write_reg_core(uint8_t reg, uint8_t value, bme680_device *dev) {
    return access(reg, dev, [&] { return transfer(Direction::Write, reg, &value, 1, dev); });
}

int8_t write_reg(uint8_t reg, uint8_t value, bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : write_reg_core(reg, value, dev);
}

// Selects the page that holds reg, when the record does not say it is
// selected already: a read of the page register, then its write with the
// page bit changed.
int8_t set_mem_page_core(uint8_t reg, bme680_device *dev) {
    const uint8_t wanted = page_of(reg);
    if (wanted == dev->spi_page) {
        return RESULT_OK;
    }
    dev->spi_page = wanted;
    uint8_t page_reg = 0;
    // The page register answers in either page.
    int8_t rslt = transfer(Direction::Read, MEM_PAGE, &page_reg, 1, dev);
    if (rslt == RESULT_OK) {
        page_reg = bits_update(MEM_PAGE_BIT, page_reg, wanted);
        rslt = transfer(Direction::Write, MEM_PAGE, &page_reg, 1, dev);
    }
    if (rslt != RESULT_OK) {
        // The sensor may or may not have switched: make the next access try again.
        dev->spi_page = BME680_SPI_PAGE_UNKNOWN;
    }
    return rslt;
}

int8_t set_mem_page(uint8_t reg, bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : set_mem_page_core(reg, dev);
}

// Learns the selected page from the page register.
int8_t get_mem_page_core(bme680_device *dev) {
    uint8_t page_reg = 0;
    const int8_t rslt = transfer(Direction::Read, MEM_PAGE, &page_reg, 1, dev);
    if (rslt == RESULT_OK) {
        dev->spi_page = static_cast<uint8_t>(page_reg & MEM_PAGE_BIT);
    }
    return rslt;
}

int8_t get_mem_page(bme680_device *dev) {
    const int8_t rslt = null_ptr_check(dev);
    return rslt != RESULT_OK ? rslt : get_mem_page_core(dev);
}

}  // namespace bme680::internal

extern "C" {

int8_t bme680_get_regs(uint8_t reg, uint8_t *data, uint16_t len, bme680_device *dev) {
    const int8_t rslt = bme680::internal::null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (data == nullptr) {
        return ERROR_NULL_POINTER;
    }
    using namespace bme680::internal;
    return access(reg, dev, [&] { return transfer(Direction::Read, reg, data, len, dev); });
}

int8_t bme680_set_regs(const uint8_t *reg, const uint8_t *data, uint8_t len, bme680_device *dev) {
    using namespace bme680::internal;
    const int8_t rslt = null_ptr_check(dev);
    if (rslt != RESULT_OK) {
        return rslt;
    }
    if (reg == nullptr || data == nullptr) {
        return ERROR_NULL_POINTER;
    }
    if (len == 0 || len > kMaxWriteRegs) {
        return ERROR_BAD_LENGTH;
    }
    if (paged(dev)) {
        // One write on a paged bus reaches one page only: a write that mixes
        // pages would land in the wrong registers.
        // page_of(a) != page_of(b) exactly where bit 7 of a and b differs.
        static_assert(page_of(0x00) != page_of(SPI_READ) && page_of(0x00) == page_of(SPI_ADDR_MASK) &&
                          page_of(SPI_READ) == page_of(0xFF),
                      "the page is bit 7 of the register");
        for (uint8_t i = 1; i < len; ++i) {
            if (((reg[i] ^ reg[0]) & SPI_READ) != 0) {
                return ERROR_BAD_LENGTH;
            }
        }
    }
    return access(reg[0], dev, [&] { return write_pairs(reg, data, len, dev); });
}

}  // extern "C"
