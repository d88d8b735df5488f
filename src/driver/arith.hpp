// Integer helpers of the compensations: saturation, division without a
// divide instruction, byte assembly and sign extension.
#pragma once

#include <stdint.h>

namespace bme680::arith {

// |v| for any v, as an unsigned value (INT32_MIN, INT64_MIN included).
constexpr uint32_t abs32(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

constexpr uint64_t abs64(int64_t v) {
    return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// v taken into [lo, hi].
constexpr int32_t clamp32(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// (a * b) / D, truncated, for a product whose magnitude fits 32 unsigned
// bits but may pass INT32_MAX. Where the machine has 64-bit registers, a
// 64-bit product and division by the constant; elsewhere the magnitude's
// quotient with the sign put back, as a 64-bit division would be a library
// call there.
template <uint32_t D>
constexpr int32_t product_div(int32_t a, int32_t b) {
    if constexpr (sizeof(void *) >= 8) {
        return static_cast<int32_t>(int64_t{a} * b / D);
    }
    const uint32_t q = abs32(a) * abs32(b) / D;
    return (a < 0) != (b < 0) ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

constexpr int16_t sat16(int32_t v) {
    return v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : static_cast<int16_t>(v);
}

// Division by d (d > 0) without a divide instruction: the reciprocal of d,
// normalised to [0.5, 1), from a linear first guess (within 1/17) and three
// Newton steps in 3.29 fixed point (within a few units of 2^-29); then each
// quotient from one multiplication, corrected by whole divisors until the
// remainder lies in [0, d). Every product is 32 by 32 bits. The estimate is
// off by at most about n / d * 2^-27 + 1, so the correction takes a step or
// two where the quotient has up to 20 bits, as in the compensations. Exact
// for every input: the tests hold it against the division instruction.
class Reciprocal {
public:
    constexpr explicit Reciprocal(uint32_t d) : d_(d), shift_(__builtin_clz(d)) {
        const uint32_t dn = d << shift_;  // 2^31 to 2^32 - 1: x = dn / 2^32
        constexpr int32_t kOne = 1 << 29;
        // 48/17 - 32/17 x, in 3.29.
        auto y = static_cast<int32_t>(1515870810u - static_cast<uint32_t>((uint64_t{1010580540u} * dn) >> 32));
        for (int step = 0; step < 3; ++step) {
            const auto xy = static_cast<int32_t>((uint64_t{dn} * static_cast<uint32_t>(y)) >> 32);
            y += static_cast<int32_t>((int64_t{y} * (kOne - xy)) >> 29);  // y (2 - x y)
        }
        y_ = static_cast<uint32_t>(y);
    }

    [[nodiscard]] constexpr uint32_t divide(uint32_t n) const {
        // n / d = n * 2^shift / dn = n * y / 2^(61 - shift).
        const uint64_t estimate = (uint64_t{n} * y_) >> (61 - shift_);
        auto q = static_cast<uint32_t>(estimate > UINT32_MAX ? UINT32_MAX : estimate);
        while (uint64_t{q} * d_ > n) {
            --q;
        }
        while (n - q * d_ >= d_) {
            ++q;
        }
        return q;
    }

    // n / d for a quotient below 2^32 (n < d * 2^32): the same estimate
    // from the 94-bit product n * y, taken 32 bits at a time, and the same
    // corrections in 64 bits. Below d = 4 the estimate drops the product's
    // lowest bits (at most 3 units; the correction adds them back).
    [[nodiscard]] constexpr uint32_t divide64(uint64_t n) const {
        const uint64_t low = uint64_t{static_cast<uint32_t>(n)} * y_;
        const uint64_t mid = uint64_t{static_cast<uint32_t>(n >> 32)} * y_ + (low >> 32);  // n * y / 2^32
        const uint64_t estimate = shift_ <= 29 ? mid >> (29 - shift_) : mid << (shift_ - 29);
        auto q = static_cast<uint32_t>(estimate > UINT32_MAX ? UINT32_MAX : estimate);
        while (uint64_t{q} * d_ > n) {
            --q;
        }
        while (n - uint64_t{q} * d_ >= d_) {
            ++q;
        }
        return q;
    }

private:
    uint32_t d_;
    int shift_;
    uint32_t y_ = 0;
};

// Division by d for 32-bit values: the division instruction where the
// machine has one, the reciprocal on 32-bit ARM without it, where the
// library's division takes about five instructions a quotient bit.
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
using Divisor = Reciprocal;
#else
class Divisor {
public:
    constexpr explicit Divisor(uint32_t d) : d_(d) {}
    [[nodiscard]] constexpr uint32_t divide(uint32_t n) const { return n / d_; }

private:
    uint32_t d_;
};
#endif

constexpr uint32_t div_u32(uint32_t n, uint32_t d) {
    return Divisor(d).divide(n);
}

// n / d for a quotient below 2^32 (n < d * 2^32), in 32-bit steps: where
// the machine divides 32 bits, long division in base 2^16 with the divisor
// normalised (two 32-bit divisions by its top half, each digit corrected at
// most twice); on 32-bit ARM without it, one reciprocal of the divisor. The
// same result as the 64-bit division, without the library helper that one
// would pull in.
constexpr uint32_t div_u64_u32(uint64_t n, uint32_t d) {
    if constexpr (sizeof(void *) >= 8) {
        return static_cast<uint32_t>(n / d);  // one instruction where the machine divides 64 bits
    }
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
    // Without a divide instruction each digit below would be a reciprocal
    // of its own: one reciprocal of the whole divisor does it all.
    return Reciprocal(d).divide64(n);
#else
    constexpr uint32_t kBase = 1u << 16;
    const auto high = static_cast<uint32_t>(n >> 32);
    const auto low = static_cast<uint32_t>(n);
    const int s = __builtin_clz(d);
    d <<= s;
    const uint32_t d1 = d >> 16;
    const uint32_t d0 = d & 0xFFFF;
    const uint32_t n32 = s == 0 ? high : (high << s) | (low >> (32 - s));
    const uint32_t n10 = low << s;
    const uint32_t n1 = n10 >> 16;
    const uint32_t n0 = n10 & 0xFFFF;

    const Divisor by_d1(d1);
    uint32_t q1 = by_d1.divide(n32);
    uint32_t rest = n32 - q1 * d1;
    while (q1 >= kBase || q1 * d0 > kBase * rest + n1) {
        --q1;
        rest += d1;
        if (rest >= kBase) {
            break;
        }
    }
    const uint32_t n21 = n32 * kBase + n1 - q1 * d;
    uint32_t q0 = by_d1.divide(n21);
    rest = n21 - q0 * d1;
    while (q0 >= kBase || q0 * d0 > kBase * rest + n0) {
        --q0;
        rest += d1;
        if (rest >= kBase) {
            break;
        }
    }
    return q1 * kBase + q0;
#endif
}

constexpr uint16_t u16(uint8_t lsb, uint8_t msb) {
    return static_cast<uint16_t>(msb << 8 | lsb);
}

// Two's complement value of the low `bits` bits of v.
constexpr int8_t sign_extend(uint8_t v, unsigned bits) {
    const int sign = 1 << (bits - 1);
    return static_cast<int8_t>((v ^ sign) - sign);
}

}  // namespace bme680::arith
