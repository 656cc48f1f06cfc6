// The system uses the tensor with float elements; instantiate it once in full.
#include "tensor/tensor.hpp"

template class tensor::Tensor<float>;
