#include "edge_detection/double_threshold.hpp"

#include <algorithm>
#include <cstddef>

#include "edge_detection/require_rank_2.hpp"
#include "simd/dispatch.hpp"

namespace edge_detection {

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high,
                                       const thread_pool::BandExecutor& bands) {
    require_rank_2(image);
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    tensor::Tensor<float> result(rows, cols);
    if (rows <= 0 || cols <= 0) {
        std::fill_n(result.data(), result.length(), 0.0f);
        return result;
    }
    // Every element is written once, with its level.
    const simd::Kernels& kernels = simd::active_kernels();
    const std::ptrdiff_t stride = cols;
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        kernels.threshold(image.data() + begin * stride, static_cast<int>((end - begin) * stride), low, high,
                          result.data() + begin * stride);
    });
    return result;
}

}  // namespace edge_detection
