#include "image_codecs/gray_pixels.hpp"

#include <cmath>
#include <cstring>

namespace sarnovix::codecs {

float FloatRows::at(std::ptrdiff_t i, std::ptrdiff_t j) const {
    float v;
    std::memcpy(&v, base + i * row_stride + j * col_stride, sizeof v);
    return v;
}

namespace {

// A value is kept exactly when it is one of the 256 integers a byte holds.
// NaN fails both comparisons.
bool exact_byte(float v) { return v >= 0.0f && v <= 255.0f && v == std::trunc(v); }

std::uint8_t clamped_byte(float v) {
    if (!(v > 0.0f)) return 0;  // NaN, zero and negatives
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);  // in (0, 255): truncation is defined
}

// Every value through `convert`, which returns false to stop at one it refuses.
template <typename Convert>
bool convert_rows(const FloatRows& in, std::uint8_t* out, RefusedValue& refused, Convert convert) {
    const std::ptrdiff_t step = in.col_stride;
    for (std::ptrdiff_t i = 0; i < in.rows; ++i) {
        const char* row = in.base + i * in.row_stride;
        for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
            float v;
            std::memcpy(&v, row + j * step, sizeof v);
            if (!convert(v, *out++)) {
                refused = {i, j, v};
                return false;
            }
        }
    }
    return true;
}

// The byte of v clamped to 0..255 (NaN as 0) and truncated, and whether that
// byte is v itself. No branch, so that a row of adjacent floats is one loop
// the compiler widens; the conversion to int is of a value already in range.
struct ClampedByte {
    std::uint8_t byte;
    bool exact;
};
inline ClampedByte clamp_byte(float v) {
    float c = v > 0.0f ? v : 0.0f;
    c = c < 255.0f ? c : 255.0f;
    const int k = static_cast<int>(c);
    return {static_cast<std::uint8_t>(k), c == v && static_cast<float>(k) == c};
}

// Rows of adjacent floats: each row converted whole, and searched for the
// first value refused only when it holds one.
bool adjacent_rows(const FloatRows& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    for (std::ptrdiff_t i = 0; i < in.rows; ++i) {
        const char* row = in.base + i * in.row_stride;
        bool all_exact = true;
        for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
            float v;
            std::memcpy(&v, row + j * static_cast<std::ptrdiff_t>(sizeof(float)), sizeof v);
            const ClampedByte b = clamp_byte(v);
            out[j] = b.byte;
            all_exact &= b.exact;
        }
        if (conversion == Conversion::kExact && !all_exact) {
            for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
                const float v = in.at(i, j);
                if (!exact_byte(v)) {
                    refused = {i, j, v};
                    return false;
                }
            }
        }
        out += in.cols;
    }
    return true;
}

bool strided_rows(const FloatRows& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    if (conversion == Conversion::kClamp) {
        return convert_rows(in, out, refused, [](float v, std::uint8_t& byte) {
            byte = clamped_byte(v);
            return true;
        });
    }
    return convert_rows(in, out, refused, [](float v, std::uint8_t& byte) {
        byte = static_cast<std::uint8_t>(exact_byte(v) ? v : 0.0f);
        return exact_byte(v);
    });
}

}  // namespace

bool gray_pixels(const FloatRows& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    if (in.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) return adjacent_rows(in, conversion, out, refused);
    return strided_rows(in, conversion, out, refused);
}

}  // namespace sarnovix::codecs
