// Internal steps of the driver, shared by its units and declared for the
// unit tests. They are not part of the public interface and are not
// installed.
#pragma once

#include "bme680/bme680.h"
#include "regs.hpp"

namespace bme680::internal {

// --- register access (access.cpp) -----------------------------------------
inline int8_t null_ptr_check(const bme680_device *dev) {
    if (dev == nullptr || dev->bus_read == nullptr || dev->bus_write == nullptr || dev->delay_ms == nullptr) {
        return ERROR_NULL_POINTER;
    }
    return RESULT_OK;
}
// Records a callback's status in the record and maps it to a result code.
inline int8_t bus_status(bme680_device *dev, int8_t status) {
    dev->bus_result = status;
    return status == 0 ? RESULT_OK : ERROR_BUS;
}
// The layout of the record's bus (every kind but BUS_SPI is the two-wire
// bus): the one place that tells the buses apart. Field by field, so that
// each folds to a constant.
[[gnu::always_inline]] inline bool four_wire(const bme680_device *dev) {
    return dev->bus_kind == BUS_SPI;
}
[[gnu::always_inline]] inline uint8_t read_bit(const bme680_device *dev) {
    return four_wire(dev) ? regs::FOUR_WIRE.read_bit : regs::TWO_WIRE.read_bit;
}
[[gnu::always_inline]] inline uint8_t write_mask(const bme680_device *dev) {
    return four_wire(dev) ? regs::FOUR_WIRE.write_mask : regs::TWO_WIRE.write_mask;
}
[[gnu::always_inline]] inline bool paged(const bme680_device *dev) {
    return four_wire(dev) ? regs::FOUR_WIRE.paged : regs::TWO_WIRE.paged;
}
// A read on the page already selected, for a checked record, with the
// register as the bus carries it: the readout selects its page once for all
// its tries.
inline int8_t read_on_page(uint8_t reg, uint8_t *data, uint16_t len, bme680_device *dev) {
    const auto wire_reg = static_cast<uint8_t>(reg | read_bit(dev));
    return bus_status(dev, dev->bus_read(dev->bus_address, wire_reg, data, len));
}
// One register written: the same traffic as bme680_set_regs with one
// register, without its pair buffer on the caller's stack.
int8_t write_reg(uint8_t reg, uint8_t value, bme680_device *dev);
// Page selection on a paged bus: selects the page of reg unless the record
// says it is selected; learns the selected page from the sensor.
int8_t set_mem_page(uint8_t reg, bme680_device *dev);
int8_t get_mem_page(bme680_device *dev);
// The same steps (each *_core) for a record already checked, as the
// driver's operations call them: the checks above are for other callers.
int8_t write_reg_core(uint8_t reg, uint8_t value, bme680_device *dev);
int8_t set_mem_page_core(uint8_t reg, bme680_device *dev);
int8_t get_mem_page_core(bme680_device *dev);
// The page steps for any bus: nothing to do where the bus has no pages.
[[gnu::always_inline]] inline int8_t select_page(uint8_t reg, bme680_device *dev) {
    return paged(dev) ? set_mem_page_core(reg, dev) : static_cast<int8_t>(RESULT_OK);
}
[[gnu::always_inline]] inline int8_t learn_page(bme680_device *dev) {
    return paged(dev) ? get_mem_page_core(dev) : static_cast<int8_t>(RESULT_OK);
}
// A page selection failed and the sensor's page is unknown: every later
// access would try it again.
inline bool page_lost(const bme680_device *dev) {
    return paged(dev) && dev->spi_page == BME680_SPI_PAGE_UNKNOWN;
}
// Starts a forced measurement with one write of the measurement control
// register, for a sensor known to be asleep with the record's oversampling
// written (after bme680_set_sensor_settings, or after the measurement that
// the last readout took): bme680_set_sensor_mode without its reads.
int8_t start_forced(bme680_device *dev);

// --- start-up (startup.cpp) -----------------------------------------------
int8_t get_calib_data(bme680_device *dev);
int8_t get_calib_data_core(bme680_device *dev);

// --- arithmetic (compensation.cpp) ----------------------------------------
uint32_t calc_humidity(uint16_t raw_hum, const bme680_device *dev);
uint32_t calc_gas_resistance(uint16_t raw_gas, uint8_t gas_range, const bme680_device *dev);
uint8_t calc_heater_res(uint16_t target_c, const bme680_device *dev);
uint8_t calc_heater_dur(uint16_t duration_ms);
// Inverse encodings used by the heater read-back.
uint16_t heater_dur_from_code(uint8_t code);
bool heater_temp_from_code(uint8_t code, const bme680_device *dev, uint16_t *target_c);
uint16_t conversion_time_ms(const bme680_device *dev);

// --- settings (settings.cpp) ----------------------------------------------
int8_t set_gas_config(bme680_device *dev);
int8_t get_gas_config(bme680_device *dev);
int8_t set_gas_config_core(bme680_device *dev);
int8_t get_gas_config_core(bme680_device *dev);
int8_t boundary_check(uint8_t *value, uint8_t min, uint8_t max, bme680_device *dev);

// Bounds of the waits in bme680_set_sensor_mode: sleep requests before the
// sensor counts as stuck awake (10 ms each, longer than the longest forced
// measurement), and consecutive failed reads of the mode register.
inline constexpr uint16_t kMaxSleepRequests = 500;
inline constexpr uint8_t kMaxFailedModeReads = 10;
// Tries of the readout, each followed by a wait while no new data came.
inline constexpr uint8_t kReadoutTries = 10;
// Every wait of the driver.
inline constexpr uint32_t kWaitMs = 10;
// Registers one bme680_set_regs call writes at most.
inline constexpr uint8_t kMaxWriteRegs = 19;

}  // namespace bme680::internal
