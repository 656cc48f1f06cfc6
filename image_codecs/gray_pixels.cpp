#include "image_codecs/gray_pixels.hpp"

#include <cstring>

namespace sarnovix::codecs {

float FloatRows::at(std::ptrdiff_t i, std::ptrdiff_t j) const {
    float v;
    std::memcpy(&v, base + i * row_stride + j * col_stride, sizeof v);
    return v;
}

namespace {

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
                if (!clamp_byte(v).exact) {
                    refused = {i, j, v};
                    return false;
                }
            }
        }
        out += in.cols;
    }
    return true;
}

// Any other layout, a value at a time, stopping at the first one refused.
bool strided_rows(const FloatRows& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    for (std::ptrdiff_t i = 0; i < in.rows; ++i) {
        for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
            const float v = in.at(i, j);
            const ClampedByte b = clamp_byte(v);
            *out++ = b.byte;
            if (conversion == Conversion::kExact && !b.exact) {
                refused = {i, j, v};
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool gray_pixels(const FloatRows& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    if (in.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) return adjacent_rows(in, conversion, out, refused);
    return strided_rows(in, conversion, out, refused);
}

}  // namespace sarnovix::codecs
