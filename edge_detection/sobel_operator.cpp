#include "edge_detection/sobel_operator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "edge_detection/conv.hpp"
#include "edge_detection/sobel_kernels.hpp"
#include "simd/dispatch.hpp"

namespace edge_detection {
namespace {

tensor::Tensor<float> kernel_3x3(const float (&weights)[9]) {
    tensor::Tensor<float> t(3, 3);
    std::copy(weights, weights + 9, t.data());
    return t;
}

constexpr float kMaximumStart = -2147483648.0f;

}  // namespace

SobelMagnitude sobel_magnitude(const tensor::Tensor<float>& image, const RowBands& bands) {
    // Both kernels are 3x3, so one check covers both correlations.
    const ConvExtent extent = conv_extent(image, kernel_3x3(kSobelHorizontal));

    // One pass computes gx and gy per pixel (each exactly as conv computes it),
    // the magnitude and each band's running maximum.
    const simd::Kernels& kernels = simd::active_kernels();
    tensor::Tensor<float> magnitude(extent.rows, extent.cols);
    const std::ptrdiff_t in_cols = image.dims()[1];
    const std::ptrdiff_t out_cols = extent.cols;
    const int band = bands.band_units(extent.rows, std::int64_t{extent.cols} * 2, 8);
    std::vector<float> band_maxima(extent.rows > 0 ? static_cast<std::size_t>((extent.rows + band - 1) / band) : 0);
    for_each_band(bands, extent.rows, band, [&](int begin, int end) {
        band_maxima[static_cast<std::size_t>(begin / band)] = kernels.gradient_magnitude(
            image.data() + begin * in_cols, image.dims()[1], magnitude.data() + begin * out_cols, end - begin,
            extent.cols, kMaximumStart);
    });
    // Each band's maximum is the strictly greater scan over its rows from the
    // start value; folding them in row order the same way gives the maximum of
    // one scan over the whole image.
    float maximum = kMaximumStart;
    for (const float m : band_maxima) {
        if (m > maximum) maximum = m;
    }
    return SobelMagnitude{std::move(magnitude), 255.0f / maximum};
}

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image, const RowBands& bands) {
    SobelMagnitude m = sobel_magnitude(image, bands);
    const simd::Kernels& kernels = simd::active_kernels();
    const int rows = m.magnitude.dims()[0];
    const std::ptrdiff_t cols = m.magnitude.dims()[1];
    // Whole rows per band, scaled in place.
    for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        kernels.scale(m.magnitude.data() + begin * cols, static_cast<int>((end - begin) * cols), m.factor);
    });
    return std::move(m.magnitude);
}

}  // namespace edge_detection
