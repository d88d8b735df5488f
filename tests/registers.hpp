// The sensor's registers as the tests name them. Kept apart from the
// driver's own map on purpose: the two are written independently, so a
// wrong address in either shows up as a traffic mismatch.
#pragma once

#include <cstdint>

namespace bme680::test::reg {

constexpr uint8_t kHeatValue = 0x00;
constexpr uint8_t kHeatRange = 0x02;
constexpr uint8_t kRangeError = 0x04;
constexpr uint8_t kField = 0x1D;  // field data block, 15 bytes
constexpr uint8_t kResHeat0 = 0x5A;
constexpr uint8_t kGasWait0 = 0x64;
constexpr uint8_t kCtrlGas0 = 0x70;
constexpr uint8_t kCtrlGas1 = 0x71;
constexpr uint8_t kCtrlHum = 0x72;
constexpr uint8_t kStatus = 0x73;  // holds the four-wire bus's page bit
constexpr uint8_t kCtrlMeas = 0x74;
constexpr uint8_t kConfig = 0x75;
constexpr uint8_t kCalib1 = 0x89;  // 25 bytes
constexpr uint8_t kParT2Lsb = 0x8A;
constexpr uint8_t kParT2Msb = 0x8B;
constexpr uint8_t kChipId = 0xD0;
constexpr uint8_t kReset = 0xE0;
constexpr uint8_t kCalib2 = 0xE1;  // 16 bytes
constexpr uint8_t kParH1H2 = 0xE2;
constexpr uint8_t kParT1Lsb = 0xE9;

// The register argument of a four-wire transfer: bit 7 set to read,
// clear to write.
constexpr uint8_t spi_read(uint8_t r) {
    return static_cast<uint8_t>(r | 0x80);
}
constexpr uint8_t spi_write(uint8_t r) {
    return static_cast<uint8_t>(r & 0x7F);
}

}  // namespace bme680::test::reg
