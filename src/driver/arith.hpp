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

// n / d for a quotient below 2^32 (n < d * 2^32), by shift and subtract:
// the same result as the 64-bit division without its library helper.
constexpr uint32_t div_u64_u32(uint64_t n, uint32_t d) {
    uint64_t rem = n >> 32;
    const auto low = static_cast<uint32_t>(n);
    uint32_t q = 0;
    for (int bit = 31; bit >= 0; --bit) {
        rem = rem << 1 | ((low >> bit) & 1u);
        q <<= 1;
        if (rem >= d) {
            rem -= d;
            q |= 1u;
        }
    }
    return q;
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
