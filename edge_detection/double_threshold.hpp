// Three-level classification of pixels by two thresholds.
#pragma once

#include "thread_pool/band_executor.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {

// New tensor of the image's shape: 255 where x >= high, else 50 where x >= low,
// else 0 (NaN pixels included). The thresholds are used as given. A tensor that
// is not rank 2 is refused with "Error: incorrect number of indexes".
// The work is done in bands of rows run by `bands`.
tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high,
                                       const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

}  // namespace edge_detection
