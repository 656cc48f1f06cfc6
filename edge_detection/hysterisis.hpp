// Binary edge map: strong pixels and the weak pixels connected to them.
#pragma once

#include "tensor/tensor.hpp"

namespace edge_detection {

// New tensor of the image's shape holding 255 at every strong pixel (x >= high)
// and at every weak pixel (low <= x < high) reached from a strong one through
// 8-neighbouring weak pixels, and 0 elsewhere. The thresholds are not checked
// here. A tensor that is not rank 2 is refused with "Error: incorrect number of
// indexes".
tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high);

}  // namespace edge_detection
