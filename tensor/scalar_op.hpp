// Element-wise combination of a tensor with one scalar, by operation name.
#pragma once

#include <stdexcept>
#include <string>

#include "tensor/tensor.hpp"

namespace tensor {

// "mul": t[i] * value; "div": t[i] / value. Any other name is refused.
template <typename T>
Tensor<T> scalar_op(const Tensor<T>& t, T value, const std::string& op) {
    const bool mul = op == "mul";
    if (!mul && op != "div") throw std::runtime_error("scalar_op: unknown operation '" + op + "'");
    Tensor<T> result(t.rank(), t.dims());
    const int n = t.length();
    const T* in = t.data();
    T* out = result.data();
    if (mul) {
        for (int i = 0; i < n; ++i) out[i] = in[i] * value;
    } else {
        for (int i = 0; i < n; ++i) out[i] = in[i] / value;
    }
    return result;
}

}  // namespace tensor
