// Conversion of a two-dimensional float buffer into row-major 8-bit pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace image_io {

// A read-only view of rows x cols floats; strides in bytes, any sign.
struct FloatImageView {
    const char* base;
    std::ptrdiff_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;

    float at(std::ptrdiff_t i, std::ptrdiff_t j) const;
};

enum class Conversion {
    kExact,  // every value must already be an integer 0..255
    kClamp,  // clamped to 0..255 and truncated; NaN gives 0
};

// The first value that kExact refuses, as (row, column, value).
struct RefusedValue {
    std::ptrdiff_t row, col;
    float value;
};

// Writes rows * cols pixels to `out`. Returns false, with `refused` set and
// `out` partly written, when kExact meets a value it cannot keep exactly.
bool gray_pixels(const FloatImageView& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused);

}  // namespace image_io
