// Three-level classification of pixels by two thresholds.
#pragma once

#include "tensor/tensor.hpp"

namespace edge_detection {

// New tensor of the image's shape: 255 where x >= high, else 50 where x >= low,
// else 0 (NaN pixels included). The thresholds are used as given. A tensor that
// is not rank 2 is refused with "Error: incorrect number of indexes".
tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high);

}  // namespace edge_detection
