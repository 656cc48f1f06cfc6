// The inner loops of the edge-detection stages and of image reading, one table
// per instruction-set target (simd/dispatch.hpp hands out the one in use). The
// callers make every check first and then hand whole row-major images to these
// loops. All tables compute the same bits: each output element is made of
// the same single-precision operations in the same order, only several outputs
// are computed side by side.
#pragma once

#include <cstdint>

#include "simd/strict_float.hpp"

namespace simd {

struct Kernels {
    // out (out_rows x out_cols) = valid correlation of in (in_cols columns) by the
    // kernel_rows x kernel_cols kernel: per output, sum = 0, then sum = sum + x * w
    // with kernel rows outer and kernel columns inner.
    void (*correlate)(const float* in, int in_cols, const float* kernel, int kernel_rows,
                      int kernel_cols, float* out, int out_rows, int out_cols);

    // out = sqrt(gx * gx + gy * gy), gx and gy the 3x3 correlations of in by the
    // Sobel kernels (simd/sobel_kernels.hpp), each with the bits that
    // `correlate` gives. Returns the largest output that is greater than `start`
    // (or `start`), as a scan in storage order keeping the strictly greater value
    // would find it.
    float (*gradient_magnitude)(const float* in, int in_cols, float* out, int out_rows, int out_cols,
                                float start);

    // gradient_magnitude that also writes, for each output, the direction code
    // of its (gx, gy) (simd/gradient_direction.hpp) as one byte of `direction`,
    // which has the layout of `out`.
    float (*gradient_magnitude_direction)(const float* in, int in_cols, float* out, std::uint8_t* direction,
                                          int out_rows, int out_cols, float start);

    // data[n] = data[n] * factor.
    void (*scale)(float* data, int count, float factor);

    // Interior of a non-maximum suppression (rows > 2 and cols > 2): out(i, j) for
    // 1 <= i < rows - 1 and 1 <= j < cols - 1 is in(i, j) when it is >= both
    // neighbours on some line through it, else 0. The border is not written.
    void (*suppress)(const float* in, int rows, int cols, float* out);

    // suppress of the values in[n] * factor, each made by the one multiplication
    // that `scale` makes, without writing them anywhere.
    void (*suppress_scaled)(const float* in, int rows, int cols, float factor, float* out);

    // Interior of a suppression along the gradient of the values x = in[n] * factor
    // (each made as `scale` makes it), `direction` holding each pixel's code in the
    // layout of `in`: out(i, j) is x(i, j) where, on the line of its code,
    // x - kThinTie > the neighbour met first in storage order (left, above,
    // above-left or above-right) and x + kThinTie >= the other one
    // (simd/gradient_direction.hpp); else 0. The border is not written.
    void (*thin_scaled)(const float* in, const std::uint8_t* direction, int rows, int cols, float factor,
                        float* out);

    // out[n] = 255 if in[n] >= high, else 50 if in[n] >= low, else 0.
    void (*threshold)(const float* in, int count, float low, float high, float* out);

    // Classification for hysteresis: bit n of `strong` is set where in[n] >= high,
    // and bit n of `weak` where in[n] is below high but >= low (bit n is bit n % 64
    // of word n / 64). Both bit sets must start cleared.
    void (*classify)(const float* in, int count, float low, float high, std::uint64_t* strong,
                     std::uint64_t* weak);

    // out[n] = 255 where bit n of `bits` is set, else 0 (the levels of hysteresis).
    void (*mark)(const std::uint64_t* bits, int count, float* out);

    // out[j] = in[j] as a float (exact: 0 to 255), for j < n: one row of an 8-bit image.
    void (*widen_bytes)(const std::uint8_t* in, int n, float* out);
};

}  // namespace simd
