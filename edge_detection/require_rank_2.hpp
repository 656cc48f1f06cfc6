// Entry check of the stages that address their input by (row, column).
#pragma once

#include <stdexcept>

#include "tensor/tensor.hpp"

namespace edge_detection {

// Refuses any tensor that is not rank 2 with the element accessor's own message,
// before its dimension list is looked at.
inline void require_rank_2(const tensor::Tensor<float>& image) {
    if (image.rank() != 2) throw std::runtime_error("Error: incorrect number of indexes");
}

}  // namespace edge_detection
