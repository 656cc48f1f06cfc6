// Binary edge map: strong pixels and the weak pixels connected to them.
#pragma once

#include <cstdint>

#include "thread_pool/band_executor.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {

// New tensor of the image's shape holding 255 at every strong pixel (x >= high)
// and at every weak pixel (low <= x < high) reached from a strong one through
// 8-neighbouring weak pixels, and 0 elsewhere. The thresholds are not checked
// here. A tensor that is not rank 2 is refused with "Error: incorrect number of
// indexes".
// The work is done in bands of rows run by `bands`.
tensor::Tensor<float> hysteresis(const tensor::Tensor<float>& image, float low, float high,
                                 const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// hysteresis(non_max_suppression_of_scaled(magnitude, factor), low, high)
// without the suppressed image being made: the same bits, with each band's
// suppressed rows made a few at a time and classified while still in cache.
tensor::Tensor<float> hysteresis_of_suppressed(const tensor::Tensor<float>& magnitude, float factor, float low,
                                               float high, const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// hysteresis_of_suppressed with the levels as bytes (255 and 0).
tensor::Tensor<std::uint8_t> edge_bytes_of_suppressed(const tensor::Tensor<float>& magnitude, float factor,
                                                      float low, float high,
                                                      const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// hysteresis(thin_suppression_of_scaled(magnitude, direction, factor), low,
// high) without the suppressed image being made, as hysteresis_of_suppressed.
tensor::Tensor<float> hysteresis_of_thinned(const tensor::Tensor<float>& magnitude,
                                            const tensor::Tensor<std::uint8_t>& direction, float factor, float low,
                                            float high, const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// hysteresis_of_thinned with the levels as bytes (255 and 0).
tensor::Tensor<std::uint8_t> edge_bytes_of_thinned(const tensor::Tensor<float>& magnitude,
                                                   const tensor::Tensor<std::uint8_t>& direction, float factor,
                                                   float low, float high,
                                                   const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

}  // namespace edge_detection
