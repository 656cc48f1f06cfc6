// Validation of the positional index arguments of Tensor.get and Tensor.set.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace sarnovix::bindings {

// One checked index per axis: each must be an int, in 32 bits, >= 0 and below
// its dimension. Throws std::runtime_error (or the conversion error) otherwise.
std::vector<int> parse_indices(const tensor::Tensor<float>& t, const pybind11::tuple& args);

}  // namespace sarnovix::bindings
