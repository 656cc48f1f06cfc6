// Edge thinning: a pixel survives where it is a maximum along some line through it.
#pragma once

#include <cstdint>

#include "thread_pool/band_executor.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {

// New tensor of the image's shape. An interior pixel x keeps its value when, on at
// least one of the horizontal, vertical, main-diagonal and anti-diagonal lines,
// x >= both neighbours (ties count; any comparison with NaN fails); otherwise it
// is 0. The outermost rows and columns are always 0, and so is every pixel of an
// image with at most 2 rows or columns. A tensor that is not rank 2 is refused
// with "Error: incorrect number of indexes".
// The work is done in bands of rows run by `bands`.
tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image,
                                          const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// non_max_suppression of the tensor of elements magnitude[n] * factor, as
// sobel_operator scales them (sobel_magnitude gives both), without that tensor
// being made: the same bits, one pass over memory fewer.
tensor::Tensor<float> non_max_suppression_of_scaled(const tensor::Tensor<float>& magnitude, float factor,
                                                    const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// Thin suppression along the gradient of the values magnitude[n] * factor
// (sobel_magnitude with Gradient::with_direction gives all three): an interior
// pixel x keeps its value when, on the line of its direction code
// (simd/gradient_direction.hpp), x - kThinTie > the neighbour met first in
// storage order and x + kThinTie >= the other one, so that a plateau or a ramp
// keeps nothing and a ridge two pixels wide keeps one pixel; otherwise, and on
// the border, it is 0.
// `direction` has the magnitude's shape.
tensor::Tensor<float> thin_suppression_of_scaled(const tensor::Tensor<float>& magnitude,
                                                 const tensor::Tensor<std::uint8_t>& direction, float factor,
                                                 const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

}  // namespace edge_detection
