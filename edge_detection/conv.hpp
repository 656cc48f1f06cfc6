// Valid two-dimensional cross-correlation of an image by a kernel.
#pragma once

#include "thread_pool/band_executor.hpp"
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

// New rank-2 tensor of (H - kH + 1) x (W - kW + 1) holding the correlation of
// image (H x W) by kernel (kH x kW), the kernel applied as stored (not flipped).
// Throws the errors of conv_extent before allocating anything. The output rows
// are computed in bands run by `bands`.
tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel,
                           const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

}  // namespace edge_detection
