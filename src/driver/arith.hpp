// Integer helpers of the compensations: saturation, overflow-safe 32-bit
// steps, byte assembly and sign extension.
#pragma once

#include <stdint.h>

namespace bme680::arith {

constexpr int32_t sat32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

constexpr int16_t sat16(int64_t v) {
    return v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : static_cast<int16_t>(v);
}

// 32-bit steps, saturated where the exact value leaves the range: inside the
// domain where every step fits they give the plain 32-bit result, outside it
// they cannot wrap.
inline int32_t mul32(int32_t a, int32_t b) {
    int32_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        return (a < 0) != (b < 0) ? INT32_MIN : INT32_MAX;
    }
    return r;
}

inline int32_t add32(int32_t a, int32_t b) {
    int32_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return a < 0 ? INT32_MIN : INT32_MAX;
    }
    return r;
}

// n / d for a quotient below 2^32 (n < d * 2^32), in 32-bit steps: long
// division in base 2^16 with the divisor normalised (two 32-bit divisions,
// each digit corrected at most twice). The same result as the 64-bit
// division, without the library helper that one would pull in.
constexpr uint32_t div_u64_u32(uint64_t n, uint32_t d) {
    if constexpr (sizeof(void *) >= 8) {
        return static_cast<uint32_t>(n / d);  // one instruction where the machine divides 64 bits
    }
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

    uint32_t q1 = n32 / d1;
    uint32_t rest = n32 - q1 * d1;
    while (q1 >= kBase || q1 * d0 > kBase * rest + n1) {
        --q1;
        rest += d1;
        if (rest >= kBase) {
            break;
        }
    }
    const uint32_t n21 = n32 * kBase + n1 - q1 * d;
    uint32_t q0 = n21 / d1;
    rest = n21 - q0 * d1;
    while (q0 >= kBase || q0 * d0 > kBase * rest + n0) {
        --q0;
        rest += d1;
        if (rest >= kBase) {
            break;
        }
    }
    return q1 * kBase + q0;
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
