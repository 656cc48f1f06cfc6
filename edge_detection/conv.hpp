// Valid two-dimensional cross-correlation of an image by a kernel.
#pragma once

#include <cstddef>

#include "tensor/tensor.hpp"

namespace edge_detection {

// Extents of the valid correlation: image extent - kernel extent + 1 per axis.
struct ConvExtent {
    int rows;
    int cols;
};

// Checks both operands and returns the extents of their correlation. Throws
// std::runtime_error with
//   "conv: must have rank 2"             when the image, or else the kernel, is not rank 2;
//   "conv: kernel must not be empty"      when the kernel has an extent below 1;
//   "conv: kernel does not fit the image" when an extent of the result would be negative.
// An image exactly one row (or column) shorter than the kernel gives an extent of 0.
ConvExtent conv_extent(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel);

// The correlation at output position (i, j) of a row-major image with image_cols
// columns and a row-major kernel_rows x kernel_cols kernel: starting from 0, every
// product image(i + k, j + l) * kernel(k, l) is added in single precision, kernel
// rows outer and kernel columns inner. Zero weights are multiplied in like any
// other, so an infinite pixel under a zero weight gives NaN.
inline float correlate_at(const float* image, int image_cols, const float* kernel, int kernel_rows,
                          int kernel_cols, int i, int j) {
    const std::ptrdiff_t stride = image_cols;
    float sum = 0.0f;
    for (int k = 0; k < kernel_rows; ++k) {
        const float* image_row = image + (i + k) * stride + j;
        const float* kernel_row = kernel + static_cast<std::ptrdiff_t>(k) * kernel_cols;
        for (int l = 0; l < kernel_cols; ++l) sum = sum + image_row[l] * kernel_row[l];
    }
    return sum;
}

// New rank-2 tensor of (H - kH + 1) x (W - kW + 1) holding the correlation of
// image (H x W) by kernel (kH x kW), the kernel applied as stored (not flipped).
// Throws the errors of conv_extent before allocating anything.
tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel);

}  // namespace edge_detection
