#include "edge_detection/hysterisis.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "edge_detection/edge_levels.hpp"
#include "edge_detection/require_rank_2.hpp"

namespace edge_detection {
namespace {

using Pixel = std::pair<std::int32_t, std::int32_t>;  // (row, column)

// The eight neighbours, in the order they are examined.
constexpr int kRowStep[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kColStep[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

}  // namespace

tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high) {
    require_rank_2(image);
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    const std::ptrdiff_t stride = cols;

    // Labels: 255 strong or reached, 50 weak and not yet reached, 0 none. The
    // queue holds the pixels labelled 255 whose neighbours are still to be seen;
    // it grows and shrinks in blocks, so a rows x cols image passes through it in
    // linear time.
    tensor::Tensor<float> labels(rows, cols);
    std::fill_n(labels.data(), labels.length(), kNoEdge);
    std::deque<Pixel> queue;
    if (rows > 0 && cols > 0) {
        const float* in = image.data();
        float* label = labels.data();
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                const float level = edge_level(in[i * stride + j], low, high);
                label[i * stride + j] = level;
                if (level == kStrongEdge) queue.emplace_back(i, j);
            }
        }
    }

    tensor::Tensor<float> result(rows, cols);
    std::fill_n(result.data(), result.length(), kNoEdge);
    while (!queue.empty()) {
        const auto [r, c] = queue.front();
        queue.pop_front();
        result.data()[r * stride + c] = kStrongEdge;
        for (int n = 0; n < 8; ++n) {
            const int nr = r + kRowStep[n];
            const int nc = c + kColStep[n];
            if (nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
            float& label = labels.data()[nr * stride + nc];
            if (label == kWeakEdge) {
                label = kStrongEdge;
                queue.emplace_back(nr, nc);
            }
        }
    }
    return result;
}

}  // namespace edge_detection
