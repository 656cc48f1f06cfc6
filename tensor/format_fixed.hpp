// Exact "%f" formatting of a float widened to double, without going through printf.
#pragma once

#include <cstdint>
#include <cstring>

namespace tensor {

// Longest text: sign, 39 integer digits of the largest float, point, 6 digits.
inline constexpr int kMaxFixedLength = 48;

namespace detail {

// Writes the decimal digits of v backwards ending at `end`; returns the first digit.
template <typename U>
inline char* write_digits_backwards(U v, char* end) {
    do {
        *--end = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return end;
}

}  // namespace detail

// Formats `value` exactly as printf("%f", (double)value) does with the default
// rounding mode: six fraction digits, the exact binary value rounded to nearest
// with ties to even; "inf", "-inf", "nan", "-nan" for the special values.
// Writes at most kMaxFixedLength characters to `out` and returns how many.
inline int format_fixed6(float value, char* out) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t exponent_field = (bits >> 23) & 0xFFu;
    const std::uint32_t fraction = bits & 0x7FFFFFu;

    char* p = out;
    if (negative) *p++ = '-';
    if (exponent_field == 0xFFu) {
        std::memcpy(p, fraction != 0 ? "nan" : "inf", 3);
        return static_cast<int>(p - out) + 3;
    }

    // value = mantissa * 2^exponent, exactly.
    std::uint64_t mantissa = exponent_field == 0 ? fraction : (fraction | 0x800000u);
    const int exponent = exponent_field == 0 ? -149 : static_cast<int>(exponent_field) - 150;

    char digits[kMaxFixedLength];
    char* const end = digits + sizeof digits;
    char* first;
    std::uint32_t fraction_digits = 0;
    if (mantissa == 0) {
        first = end - 1;
        *first = '0';
    } else if (exponent >= 0) {
        // An integer: up to 2^128, so it may need 128 bits.
        if (exponent <= 39) {
            first = detail::write_digits_backwards(mantissa << exponent, end);
        } else {
            using u128 = unsigned __int128;
            first = detail::write_digits_backwards(static_cast<u128>(mantissa) << exponent, end);
        }
    } else {
        // Round mantissa * 10^6 / 2^shift to an integer, ties to even.
        const int shift = -exponent;
        const std::uint64_t scaled = mantissa * 1000000u;  // below 2^44
        std::uint64_t q = 0;
        if (shift < 64) {
            q = scaled >> shift;
            const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
            const std::uint64_t half = std::uint64_t{1} << (shift - 1);
            if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
        }
        fraction_digits = static_cast<std::uint32_t>(q % 1000000u);
        first = detail::write_digits_backwards(q / 1000000u, end);
    }

    const std::size_t integer_length = static_cast<std::size_t>(end - first);
    std::memcpy(p, first, integer_length);
    p += integer_length;
    *p++ = '.';
    for (int k = 5; k >= 0; --k) {
        p[k] = static_cast<char>('0' + fraction_digits % 10);
        fraction_digits /= 10;
    }
    p += 6;
    return static_cast<int>(p - out);
}

}  // namespace tensor
