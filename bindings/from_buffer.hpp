// Tensors from objects that export a numeric buffer (numpy arrays, array.array, memoryview).
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace sarnovix::bindings {

// The tensor that the sequence path of from_list would build from `data`, read
// in one pass over its memory, when `data` exports a one- or two-dimensional
// buffer of native-order integers, bools or floats; std::nullopt for any other
// object. Each value is converted to double and then rounded to float, as the
// item conversion of the sequence path does. Empty buffers raise the sequence
// path's messages ("from_list: empty list", "from_list: empty row in 2D list").
std::optional<tensor::Tensor<float>> from_numeric_buffer(pybind11::handle data);

}  // namespace sarnovix::bindings
