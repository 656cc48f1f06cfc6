#include "edge_detection/non_max_suppression.hpp"

#include <algorithm>
#include <cstddef>

#include "edge_detection/require_rank_2.hpp"

namespace edge_detection {

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image) {
    require_rank_2(image);
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    tensor::Tensor<float> result(rows, cols);
    std::fill_n(result.data(), result.length(), 0.0f);
    if (rows <= 2 || cols <= 2) return result;

    const std::ptrdiff_t stride = cols;
    for (int i = 1; i < rows - 1; ++i) {
        const float* above = image.data() + (i - 1) * stride;
        const float* row = above + stride;
        const float* below = row + stride;
        float* out = result.data() + i * stride;
        for (int j = 1; j < cols - 1; ++j) {
            const float x = row[j];
            const bool horizontal = x >= row[j - 1] && x >= row[j + 1];
            const bool vertical = x >= above[j] && x >= below[j];
            const bool main_diagonal = x >= above[j - 1] && x >= below[j + 1];
            const bool anti_diagonal = x >= above[j + 1] && x >= below[j - 1];
            out[j] = (horizontal || vertical || main_diagonal || anti_diagonal) ? x : 0.0f;
        }
    }
    return result;
}

}  // namespace edge_detection
