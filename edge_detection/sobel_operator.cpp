#include "edge_detection/sobel_operator.hpp"

#include <algorithm>
#include <cmath>

#include "edge_detection/conv.hpp"
#include "tensor/scalar_op.hpp"

namespace edge_detection {
namespace {

tensor::Tensor<float> kernel_3x3(const float (&weights)[9]) {
    tensor::Tensor<float> t(3, 3);
    std::copy(weights, weights + 9, t.data());
    return t;
}

}  // namespace

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image) {
    const tensor::Tensor<float> horizontal = kernel_3x3({-1, 0, 1, -2, 0, 2, -1, 0, 1});
    const tensor::Tensor<float> vertical = kernel_3x3({-1, -2, -1, 0, 0, 0, 1, 2, 1});
    // Both kernels are 3x3, so one check covers both correlations.
    const ConvExtent extent = conv_extent(image, horizontal);
    const int image_cols = image.dims()[1];
    const float* in = image.data();

    // gx and gy are computed per pixel, each exactly as conv computes it.
    tensor::Tensor<float> magnitude(extent.rows, extent.cols);
    float* out = magnitude.data();
    for (int i = 0; i < extent.rows; ++i) {
        for (int j = 0; j < extent.cols; ++j) {
            const float gx = correlate_at(in, image_cols, horizontal.data(), 3, 3, i, j);
            const float gy = correlate_at(in, image_cols, vertical.data(), 3, 3, i, j);
            const float gx2 = gx * gx;
            const float gy2 = gy * gy;
            const float sum = gx2 + gy2;
            *out++ = std::sqrt(sum);
        }
    }

    // A NaN never compares greater, so it never becomes the maximum.
    float maximum = -2147483648.0f;
    const int count = magnitude.length();
    const float* values = magnitude.data();
    for (int n = 0; n < count; ++n) {
        if (values[n] > maximum) maximum = values[n];
    }
    const float factor = 255.0f / maximum;
    return tensor::scalar_op(magnitude, factor, "mul");
}

}  // namespace edge_detection
