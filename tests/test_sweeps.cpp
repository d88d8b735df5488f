// Exhaustive input sweeps of the compensations, with the harness's
// calibration and with calibrations at the ends of every coefficient's type.
// Inside the domain where the plain 32-bit algorithm does not overflow the
// results must match it bit for bit; outside it they must stay in range and
// follow the defined saturation, never a wrap.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>

#include "bme680/sim/reference.hpp"
#include "driver/arith.hpp"
#include "driver/internal.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

// The plain 32-bit algorithms, with every step checked: nullopt where a
// step leaves the signed 32-bit range (outside the domain).
class Checked32 {
public:
    int32_t operator()(int64_t v) {
        if (v < INT32_MIN || v > INT32_MAX) {
            overflow_ = true;
            return 0;
        }
        return static_cast<int32_t>(v);
    }
    [[nodiscard]] bool overflow() const { return overflow_; }

private:
    bool overflow_ = false;
};

std::optional<int32_t> pressure32(uint32_t raw, const bme680_calibration &c) {
    Checked32 k;
    const int32_t t = k(int64_t{c.fine_temp / 2} - 64000);
    const int32_t s = k(int64_t{t / 4} * (t / 4));
    int32_t o = s / 2048;
    o = k(int64_t{o} * c.pres_c6) / 4;
    o = k(int64_t{o} + k(k(int64_t{t} * c.pres_c5) * int64_t{2}));
    o = k(int64_t{o / 4} + k(int64_t{c.pres_c4} * 65536));
    int32_t q = s / 8192;
    q = k(int64_t{k(int64_t{q} * (c.pres_c3 * 32)) / 8} + k(int64_t{c.pres_c2} * q) / 2);
    q = q / 262144;
    q = k(k(int64_t{32768} + q) * int64_t{c.pres_c1}) / 32768;
    if (q == 0 || k.overflow()) {
        return std::nullopt;
    }
    int32_t p = static_cast<int32_t>(1048576u - raw);
    p = k(k(int64_t{p} - o / 4096) * int64_t{3125});
    p = k(int64_t{p / q} * 2);
    int32_t a = k(int64_t{p / 8} * (p / 8)) / 8192;
    a = k(int64_t{a} * c.pres_c9) / 4096;
    const int32_t b = k(int64_t{p / 4} * c.pres_c8) / 8192;
    const int32_t p256 = p / 256;
    const int32_t cc = k(k(k(int64_t{p256} * p256) * int64_t{p256}) * int64_t{c.pres_c10}) / 131072;
    const int32_t sum = k(k(k(int64_t{a} + b) + int64_t{cc}) + int64_t{c.pres_c7 * 128});
    const int32_t result = k(int64_t{p} + sum / 16);
    return k.overflow() ? std::nullopt : std::optional<int32_t>(result);
}

std::optional<uint32_t> humidity32(uint16_t raw, const bme680_calibration &c) {
    Checked32 k;
    const int32_t t = k(k(int64_t{c.fine_temp} * 5) + int64_t{128}) / 256;
    const int32_t x = k(k(int64_t{raw} - k(int64_t{c.hum_c1} * 16)) - k(int64_t{t} * c.hum_c3) / 200);
    const int32_t u = k(int64_t{t} * c.hum_c4) / 100;
    const int32_t v = k(int64_t{t} * c.hum_c5) / 100;
    const int32_t w = k(int64_t{t} * v) / 6400;
    const int32_t y = k(int64_t{c.hum_c2} * k(k(int64_t{u} + w) + int64_t{16384})) / 1024;
    const int32_t z = k(int64_t{x} * y);
    const int32_t wt = k(int64_t{c.hum_c6 * 128} + k(int64_t{t} * c.hum_c7) / 100) / 16;
    const int32_t r = k(int64_t{z / 16384} * (z / 16384)) / 1024;
    const int32_t vr = k(int64_t{wt} * r) / 2;
    const int32_t h = k(int64_t{k(int64_t{z} + vr) / 1024} * 1000) / 4096;
    if (k.overflow()) {
        return std::nullopt;
    }
    return h > 100000 ? 100000u : h < 0 ? 0u : static_cast<uint32_t>(h);
}

bme680_calibration harness_calibration() {
    SimBus bus;
    EXPECT_EQ(bme680_init(&bus.dev), RESULT_OK);
    return bus.dev.calib;
}

// The harness's calibration, every coefficient at its type's minimum, at its
// maximum, mixed corners, and seeded random calibrations.
std::vector<bme680_calibration> calibrations() {
    std::vector<bme680_calibration> all{harness_calibration()};
    const bme680_calibration lo = lowest_calibration();
    const bme680_calibration hi = highest_calibration();
    all.push_back(lo);
    all.push_back(hi);
    bme680_calibration mixed = hi;  // large scale, negative curvature
    mixed.temp_c1 = 0;
    mixed.pres_c2 = INT16_MIN;
    mixed.pres_c9 = INT16_MIN;
    mixed.hum_c1 = 0;
    mixed.hum_c4 = INT8_MIN;
    all.push_back(mixed);
    std::mt19937 rng(680);
    for (int i = 0; i < 4; ++i) {
        bme680_calibration r{};
        const auto u16 = [&rng] { return static_cast<uint16_t>(rng()); };
        const auto u8 = [&rng] { return static_cast<uint8_t>(rng()); };
        r.temp_c1 = u16();
        r.temp_c2 = static_cast<int16_t>(u16());
        r.temp_c3 = static_cast<int8_t>(u8());
        r.pres_c1 = u16();
        r.pres_c2 = static_cast<int16_t>(u16());
        r.pres_c3 = static_cast<int8_t>(u8());
        r.pres_c4 = static_cast<int16_t>(u16());
        r.pres_c5 = static_cast<int16_t>(u16());
        r.pres_c6 = static_cast<int8_t>(u8());
        r.pres_c7 = static_cast<int8_t>(u8());
        r.pres_c8 = static_cast<int16_t>(u16());
        r.pres_c9 = static_cast<int16_t>(u16());
        r.pres_c10 = u8();
        r.hum_c1 = u16();
        r.hum_c2 = u16();
        r.hum_c3 = static_cast<int8_t>(u8());
        r.hum_c4 = static_cast<int8_t>(u8());
        r.hum_c5 = static_cast<int8_t>(u8());
        r.hum_c6 = u8();
        r.hum_c7 = static_cast<int8_t>(u8());
        all.push_back(r);
    }
    return all;
}

// Fine temperatures from the widest that 20-bit raw values can give, through
// the harness's figures, to the ends of the field's type.
const int32_t kFineTemps[] = {INT32_MIN, -2228206, -675270, -29371, 0, 136561, 455215, 1019802, 2228206, INT32_MAX};

constexpr uint32_t kRaw20 = 1u << 20;

// Calls body(calibration index, fine temperature, record) for every
// calibration at every fine temperature.
template <class Body>
void for_each_calibration_and_fine_temp(Body body) {
    const auto cals = calibrations();
    for (std::size_t ci = 0; ci < cals.size(); ++ci) {
        for (const int32_t fine : kFineTemps) {
            bme680_device dev{};
            dev.calib = cals[ci];
            dev.calib.fine_temp = fine;
            body(ci, fine, dev);
        }
    }
}

TEST(Sweep, EveryTwentyBitRawTemperature) {
    const auto cals = calibrations();
    uint64_t inputs = 0;
    for (std::size_t ci = 0; ci < cals.size(); ++ci) {
        bme680_device dev{};
        dev.calib = cals[ci];
        for (uint32_t raw = 0; raw < kRaw20; ++raw) {
            const int16_t t = calc_temperature(static_cast<int32_t>(raw), &dev);
            const int32_t fine = dev.calib.fine_temp;
            // |fine_temp| stays within the documented bound for 20-bit input,
            // and the temperature is fine_temp's rounding, saturated to 16 bits.
            ASSERT_LE(fine, 2228206) << raw;
            ASSERT_GE(fine, -2228206) << raw;
            const double want = sim::reference::fine_temperature(dev.calib, raw) / 5120.0;
            if (ci == 0 && want >= -40 && want <= 85) {
                // The sensor's own calibration in its range: the published
                // formula in floating point, to the hundredth the result keeps
                // (below 0 degC one more: the rounding truncates toward zero).
                ASSERT_NEAR(t / 100.0, want, want < 0 ? 0.0201 : 0.0101) << raw;
                ASSERT_NEAR(fine, want * 5120.0, 16.0) << raw;  // 0.003 degC
            }
        }
        inputs += kRaw20;
    }
    std::printf("temperature: %llu inputs over %zu calibrations\n", static_cast<unsigned long long>(inputs),
                cals.size());
}

TEST(Sweep, EveryTwentyBitRawPressureAtASpreadOfFineTemperatures) {
    uint64_t inputs = 0;
    uint64_t in_domain = 0;
    uint64_t referenced = 0;
    for_each_calibration_and_fine_temp([&](std::size_t ci, int32_t fine, const bme680_device &dev) {
        int32_t previous = INT32_MAX;
        for (uint32_t raw = 0; raw < kRaw20; ++raw) {
            const int32_t p = calc_pressure(raw, &dev);
            const std::optional<int32_t> plain = pressure32(raw, dev.calib);
            if (plain) {
                ASSERT_EQ(p, *plain) << "calibration " << ci << " fine " << fine << " raw " << raw;
                ++in_domain;
            }
            if (ci == 0 && fine >= -204800 && fine <= 455215) {  // about -40 to 89 degC
                // The sensor's own calibration in its working range: pressure
                // falls as the raw value rises, and inside the chip's range
                // (300 to 1100 hPa) it is the published formula's to 0.02 %.
                ASSERT_LE(p, previous) << "fine " << fine << " raw " << raw;
                previous = p;
                const double want = sim::reference::pressure_pa(dev.calib, fine, raw);
                if (want >= 30000 && want <= 110000) {
                    ASSERT_NEAR(p, want, want * 2e-4) << "fine " << fine << " raw " << raw;
                    ++referenced;
                }
            }
        }
        inputs += kRaw20;
    });
    std::printf("pressure: %llu inputs, %llu inside the 32-bit domain and bit-exact, %llu against the reference\n",
                static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(in_domain),
                static_cast<unsigned long long>(referenced));
}

// How far the driver's pressure lies from the chip's published
// floating-point formula, whose sensitivity term weighs pres_c2 by the
// temperature offset where the driver weighs it by the offset's square,
// over the chip's range (300 to 1100 hPa, -40 to 85 degC) with the harness's
// calibration. docs/reliability.md quotes these figures.
TEST(Sweep, PressureAgainstThePublishedFormula) {
    bme680_device dev{};
    dev.calib = harness_calibration();
    double widest = 0;
    for (int celsius = -40; celsius <= 85; celsius += 5) {
        dev.calib.fine_temp = celsius * 5120;
        double at_celsius = 0;  // signed: the driver's reading less the formula's
        double at_1000_hpa = 0;
        for (uint32_t raw = 0; raw < kRaw20; raw += 3) {
            const double published = sim::reference::published_pressure_pa(dev.calib, dev.calib.fine_temp, raw);
            if (published < 30000 || published > 110000) {
                continue;
            }
            const double diff = calc_pressure(raw, &dev) - published;
            at_celsius = std::fabs(diff) > std::fabs(at_celsius) ? diff : at_celsius;
            at_1000_hpa = std::fabs(published - 100000) < 20 ? diff : at_1000_hpa;
        }
        std::printf("pressure less the published formula at %3d degC: %8.2f hPa at 1000 hPa, up to %8.2f hPa\n",
                    celsius, at_1000_hpa / 100, at_celsius / 100);
        if (celsius == 25) {
            EXPECT_LT(std::fabs(at_celsius), 0.15 * 100);  // the offset is 0 at 25 degC: the terms meet
        }
        widest = std::max(widest, std::fabs(at_celsius));
    }
    EXPECT_LT(widest, 300.0 * 100);  // at -40 degC and 1100 hPa
}

TEST(Sweep, EverySixteenBitRawHumidityAtASpreadOfFineTemperatures) {
    uint64_t inputs = 0;
    uint64_t in_domain = 0;
    for_each_calibration_and_fine_temp([&](std::size_t ci, int32_t fine, const bme680_device &dev) {
        uint32_t previous = 0;
        for (uint32_t raw = 0; raw <= UINT16_MAX; ++raw) {
            const uint32_t h = internal::calc_humidity(static_cast<uint16_t>(raw), &dev);
            ASSERT_LE(h, 100000u);
            const std::optional<uint32_t> plain = humidity32(static_cast<uint16_t>(raw), dev.calib);
            if (plain) {
                ASSERT_EQ(h, *plain) << "calibration " << ci << " fine " << fine << " raw " << raw;
                ++in_domain;
            }
            if (ci == 0 && fine >= -675270 && fine <= 455215) {               // -131 to 89 degC
                ASSERT_GE(h, previous) << "fine " << fine << " raw " << raw;  // no wrap back to 0
                previous = h;
                const double want = sim::reference::humidity_pct(dev.calib, fine, raw);
                if (want >= 0.5 && want <= 99.5) {  // the published formula, unclamped
                    ASSERT_NEAR(h / 1000.0, want, 0.05) << "fine " << fine << " raw " << raw;
                }
            }
        }
        inputs += UINT16_MAX + 1u;
    });
    std::printf("humidity: %llu inputs, %llu inside the 32-bit domain and bit-exact\n",
                static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(in_domain));
}

// The division that 32-bit ARM without a divide instruction uses, against
// the host's instruction: every divisor shape (powers of two and their
// neighbours, the widest), numerators at and around multiples, and seeded
// random pairs of every width.
TEST(Sweep, ReciprocalDivisionMatchesTheInstruction) {
    std::vector<uint32_t> divisors{1, 2, 3, 5, 7, 10, 255, 36941, 65535, 65536, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX};
    for (int k = 1; k < 32; ++k) {
        for (const int64_t delta : {-1, 0, 1}) {
            divisors.push_back(static_cast<uint32_t>((int64_t{1} << k) + delta));
        }
    }
    uint64_t inputs = 0;
    for (const uint32_t d : divisors) {
        for (const uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{50629}, uint64_t{UINT32_MAX} / d}) {
            for (const int64_t delta : {-1, 0, 1}) {
                const int64_t n = static_cast<int64_t>(m * d) + delta;
                if (n >= 0 && n <= UINT32_MAX) {
                    const auto n32 = static_cast<uint32_t>(n);
                    ASSERT_EQ(arith::Reciprocal(d).divide(n32), n32 / d) << n32 << " / " << d;
                    ++inputs;
                }
            }
        }
        ASSERT_EQ(arith::Reciprocal(d).divide(UINT32_MAX), UINT32_MAX / d) << d;
    }
    std::mt19937 rng(680);
    for (int i = 0; i < 4000000; ++i) {
        const uint32_t n = static_cast<uint32_t>(rng()) >> (rng() % 32);
        const uint32_t d = std::max(1u, static_cast<uint32_t>(rng()) >> (rng() % 32));
        ASSERT_EQ(arith::Reciprocal(d).divide(n), n / d) << n << " / " << d;
        ++inputs;
    }
    std::printf("reciprocal division: %llu inputs\n", static_cast<unsigned long long>(inputs));
}

// The reciprocal's division of 64-bit numerators (32-bit ARM's
// div_u64_u32), against the host's 64-bit division, over its whole range
// (quotients below 2^32): every divisor shape as above, numerators at and
// around multiples, up to the largest allowed, and seeded random pairs of
// every width.
TEST(Sweep, ReciprocalWideDivisionMatchesTheInstruction) {
    std::vector<uint32_t> divisors{1,     2,     3,     4,        5,           7,           10,        255,
                                   36941, 65535, 65536, 22020096, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX};
    for (int k = 1; k < 32; ++k) {
        for (const int64_t delta : {-1, 0, 1}) {
            divisors.push_back(static_cast<uint32_t>((int64_t{1} << k) + delta));
        }
    }
    uint64_t inputs = 0;
    const auto check = [&inputs](uint64_t n, uint32_t d) {
        ASSERT_EQ(arith::Reciprocal(d).divide64(n), n / d) << n << " / " << d;
        ++inputs;
    };
    for (const uint32_t d : divisors) {
        const uint64_t top = (uint64_t{d} << 32) - 1;  // the largest numerator with a 32-bit quotient
        for (const uint64_t q : {uint64_t{0}, uint64_t{1}, uint64_t{50629}, uint64_t{1} << 25, uint64_t{UINT32_MAX}}) {
            for (const int64_t delta : {-1, 0, 1}) {
                const uint64_t n = q * d + static_cast<uint64_t>(delta);
                if ((delta >= 0 || q * d > 0) && n <= top) {
                    check(n, d);
                }
            }
        }
        check(top, d);
    }
    std::mt19937_64 rng(680);
    for (int i = 0; i < 4000000; ++i) {
        const uint32_t d = std::max(1u, static_cast<uint32_t>(rng()) >> (rng() % 32));
        const uint64_t top = (uint64_t{d} << 32) - 1;
        check((rng() >> (rng() % 64)) % (top + 1), d);
    }
    std::printf("reciprocal wide division: %llu inputs\n", static_cast<unsigned long long>(inputs));
}

// The gas formula in plain signed 64-bit arithmetic with a 64-bit division:
// the driver's 32-bit shift-and-subtract division must match it everywhere.
uint32_t gas_model(uint16_t raw, uint8_t range, int8_t range_error) {
    const int64_t a = ((1340 + 5 * int64_t{range_error}) * lookupTable1[range]) / 65536;
    const int64_t b = (int64_t{raw} - 512) * 32768 + a;
    const int64_t c = (int64_t{lookupTable2[range]} * a) / 512;
    return static_cast<uint32_t>((c + b / 2) / b);
}

TEST(Sweep, EveryRawGasValueRangeAndRangeError) {
    bme680_device dev{};
    uint64_t inputs = 0;
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    for (int err = INT8_MIN; err <= INT8_MAX; ++err) {
        dev.calib.range_error = static_cast<int8_t>(err);
        const bool in_use = err >= -8 && err <= 7;
        for (uint32_t range = 0; range < 16; ++range) {
            for (uint32_t raw = 0; raw <= UINT16_MAX; raw += in_use ? 1 : 7) {
                const uint32_t r =
                    internal::calc_gas_resistance(static_cast<uint16_t>(raw), static_cast<uint8_t>(range), &dev);
                ASSERT_EQ(r,
                          gas_model(static_cast<uint16_t>(raw), static_cast<uint8_t>(range), static_cast<int8_t>(err)))
                    << raw << " " << range << " " << err;
                ASSERT_LE(r, 29787238u) << raw << " " << range << " " << err;
                if (in_use && raw <= 1023) {
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
                ++inputs;
            }
        }
    }
    EXPECT_EQ(lo, 175u);
    EXPECT_EQ(hi, 13197970u);
    std::printf("gas: %llu inputs\n", static_cast<unsigned long long>(inputs));
}

}  // namespace
}  // namespace bme680::test
