#include "edge_detection/conv.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "simd/dispatch.hpp"

namespace edge_detection {

ConvExtent conv_extent(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel) {
    if (image.rank() != 2 || kernel.rank() != 2) throw std::runtime_error("conv: must have rank 2");
    const int kernel_rows = kernel.dims()[0];
    const int kernel_cols = kernel.dims()[1];
    if (kernel_rows < 1 || kernel_cols < 1) throw std::runtime_error("conv: kernel must not be empty");
    // Taken in 64 bits, where no pair of extents can overflow. A non-negative
    // result is at most the image extent, so it fits 32 bits again.
    const std::int64_t rows = std::int64_t{image.dims()[0]} - kernel_rows + 1;
    const std::int64_t cols = std::int64_t{image.dims()[1]} - kernel_cols + 1;
    if (rows < 0 || cols < 0) throw std::runtime_error("conv: kernel does not fit the image");
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel,
                           const thread_pool::BandExecutor& bands) {
    const ConvExtent extent = conv_extent(image, kernel);
    tensor::Tensor<float> result(extent.rows, extent.cols);
    // No outputs: nothing to compute, however many rows of none there are.
    if (extent.rows == 0 || extent.cols == 0) return result;
    const simd::Kernels& kernels = simd::active_kernels();
    const std::ptrdiff_t in_cols = image.dims()[1];
    const int kernel_rows = kernel.dims()[0];
    const int kernel_cols = kernel.dims()[1];
    // Each output row reads kernel_rows input rows from its own on; a band of
    // output rows is the correlation of the input from its first row on.
    const std::int64_t row_cost = std::int64_t{extent.cols} * kernel_rows * kernel_cols / 9;
    const int band = bands.band_units(extent.rows, row_cost, 8);
    thread_pool::for_each_band(bands, extent.rows, band, [&](int begin, int end) {
        kernels.correlate(image.data() + begin * in_cols, image.dims()[1], kernel.data(), kernel_rows,
                          kernel_cols, result.data() + begin * std::ptrdiff_t{extent.cols}, end - begin,
                          extent.cols);
    });
    return result;
}

}  // namespace edge_detection
