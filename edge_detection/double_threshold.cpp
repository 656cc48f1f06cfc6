#include "edge_detection/double_threshold.hpp"

#include <algorithm>

#include "edge_detection/edge_levels.hpp"
#include "edge_detection/require_rank_2.hpp"

namespace edge_detection {

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high) {
    require_rank_2(image);
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    tensor::Tensor<float> result(rows, cols);
    std::fill_n(result.data(), result.length(), 0.0f);
    if (rows <= 0 || cols <= 0) return result;

    const int count = result.length();
    const float* in = image.data();
    float* out = result.data();
    for (int n = 0; n < count; ++n) out[n] = edge_level(in[n], low, high);
    return result;
}

}  // namespace edge_detection
