// Validation of the positional index arguments of Tensor.get and Tensor.set.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace sarnovix::bindings {

// One checked index per axis: each must be an int, in 32 bits, >= 0 and below
// its dimension. Throws std::runtime_error (or the conversion error) otherwise.
std::vector<int> parse_indices(const tensor::Tensor<float>& t, const pybind11::tuple& args);

// The count check of parse_indices: "Expected exactly <rank> indices, got <given>".
void check_index_count(const tensor::Tensor<float>& t, Py_ssize_t given);

// The per-axis checks of parse_indices on items[0 .. rank - 1], in axis order,
// without building the list: returns the row-major offset of the indices.
int checked_offset(const tensor::Tensor<float>& t, PyObject* const* items);

}  // namespace sarnovix::bindings
