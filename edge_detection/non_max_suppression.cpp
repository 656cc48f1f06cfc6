#include "edge_detection/non_max_suppression.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "edge_detection/require_rank_2.hpp"
#include "simd/dispatch.hpp"

namespace edge_detection {

namespace {

// `suppress(in, rows, cols, out)` runs the kernel over image rows.
template <class Suppress>
tensor::Tensor<float> suppression(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands, Suppress suppress) {
    require_rank_2(image);
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    tensor::Tensor<float> result(rows, cols);
    float* out = result.data();
    if (rows <= 2 || cols <= 2) {
        std::fill_n(out, result.length(), 0.0f);
        return result;
    }

    // Only the border is cleared; the kernel writes every interior element. Each
    // band of rows clears its own part of the border (so that the first touch of
    // the output's memory is spread over the bands too), and its interior rows
    // [first, last) are the interior of the image rows [first - 1, last + 1),
    // whose first and last rows the kernel only reads.
    const std::ptrdiff_t stride = cols;
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols, 8), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            if (i == 0 || i == rows - 1) {
                std::fill_n(out + i * stride, cols, 0.0f);
            } else {
                out[i * stride] = 0.0f;
                out[i * stride + cols - 1] = 0.0f;
            }
        }
        const int first = std::max(begin, 1);
        const int last = std::min(end, rows - 1);
        if (first < last) suppress(image.data() + (first - 1) * stride, last - first + 2, cols, out + (first - 1) * stride);
    });
    return result;
}

}  // namespace

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands) {
    const simd::Kernels& kernels = simd::active_kernels();
    return suppression(image, bands, kernels.suppress);
}

tensor::Tensor<float> non_max_suppression_of_scaled(const tensor::Tensor<float>& magnitude, float factor,
                                                    const thread_pool::BandExecutor& bands) {
    const simd::Kernels& kernels = simd::active_kernels();
    return suppression(magnitude, bands, [&](const float* in, int rows, int cols, float* out) {
        kernels.suppress_scaled(in, rows, cols, factor, out);
    });
}

tensor::Tensor<float> thin_suppression_of_scaled(const tensor::Tensor<float>& magnitude,
                                                 const tensor::Tensor<std::uint8_t>& direction, float factor,
                                                 const thread_pool::BandExecutor& bands) {
    const simd::Kernels& kernels = simd::active_kernels();
    const float* first = magnitude.data();
    const std::uint8_t* codes = direction.data();
    return suppression(magnitude, bands, [&](const float* in, int rows, int cols, float* out) {
        kernels.thin_scaled(in, codes + (in - first), rows, cols, factor, out);
    });
}

}  // namespace edge_detection
