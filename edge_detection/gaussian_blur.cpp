#include "edge_detection/gaussian_blur.hpp"

#include <algorithm>
#include <iostream>

#include "edge_detection/conv.hpp"
#include "tensor/scalar_op.hpp"

namespace edge_detection {
namespace {

// The integer weights, summing to 159.
tensor::Tensor<float> gaussian_weights() {
    static constexpr float weights[25] = {
        2, 4,  5,  4,  2,
        4, 9,  12, 9,  4,
        5, 12, 15, 12, 5,
        4, 9,  12, 9,  4,
        2, 4,  5,  4,  2,
    };
    tensor::Tensor<float> t(5, 5);
    std::copy(weights, weights + 25, t.data());
    return t;
}

void announce_pass() { std::cout << "gaussian_blur" << '\n' << std::flush; }

}  // namespace

tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times) {
    const tensor::Tensor<float> kernel = tensor::scalar_op(gaussian_weights(), 159.0f, "div");
    if (times <= 0) return image;
    // The first pass reads the input directly; later passes replace the running
    // result, so at most the running result and the next one are alive.
    announce_pass();
    tensor::Tensor<float> result = conv(image, kernel);
    for (int pass = 1; pass < times; ++pass) {
        announce_pass();
        result = conv(result, kernel);
    }
    return result;
}

}  // namespace edge_detection
