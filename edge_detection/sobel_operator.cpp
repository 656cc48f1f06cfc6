#include "edge_detection/sobel_operator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "edge_detection/band_scratch.hpp"
#include "edge_detection/conv.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "simd/sobel_kernels.hpp"
#include "simd/dispatch.hpp"

namespace edge_detection {
namespace {

tensor::Tensor<float> kernel_3x3(const float (&weights)[9]) {
    tensor::Tensor<float> t(3, 3);
    std::copy(weights, weights + 9, t.data());
    return t;
}

constexpr float kMaximumStart = -2147483648.0f;

// Runs magnitudes(begin, end) over bands of `band` rows of the `rows` magnitude
// rows; each call returns its band's maximum, the strictly greater scan over
// its rows from kMaximumStart. Folding the band maxima in row order the same
// way gives the maximum of one scan over the whole image.
template <class Magnitudes>
float banded_maximum(const thread_pool::BandExecutor& bands, int rows, int band, Magnitudes magnitudes) {
    std::vector<float> band_maxima(rows > 0 ? static_cast<std::size_t>((rows + band - 1) / band) : 0);
    thread_pool::for_each_band(bands, rows, band, [&](int begin, int end) {
        band_maxima[static_cast<std::size_t>(begin / band)] = magnitudes(begin, end);
    });
    float maximum = kMaximumStart;
    for (const float m : band_maxima) {
        if (m > maximum) maximum = m;
    }
    return maximum;
}

// The direction tensor of a magnitude pass: rows x cols codes, or an empty scalar.
tensor::Tensor<std::uint8_t> direction_codes(Gradient gradient, int rows, int cols) {
    if (gradient == Gradient::magnitude_only) return tensor::Tensor<std::uint8_t>();
    return tensor::Tensor<std::uint8_t>(rows, cols);
}

// kernels.gradient_magnitude, or gradient_magnitude_direction where `direction` is given.
float magnitudes(const simd::Kernels& kernels, const float* in, int in_cols, float* out, std::uint8_t* direction,
                 int out_rows, int out_cols, float start) {
    if (direction == nullptr) return kernels.gradient_magnitude(in, in_cols, out, out_rows, out_cols, start);
    return kernels.gradient_magnitude_direction(in, in_cols, out, direction, out_rows, out_cols, start);
}

}  // namespace

SobelMagnitude sobel_magnitude(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands,
                               Gradient gradient) {
    // Both kernels are 3x3, so one check covers both correlations.
    const ConvExtent extent = conv_extent(image, kernel_3x3(simd::kSobelHorizontal));

    // One pass computes gx and gy per pixel (each exactly as conv computes it),
    // the magnitude and each band's running maximum.
    const simd::Kernels& kernels = simd::active_kernels();
    tensor::Tensor<float> magnitude(extent.rows, extent.cols);
    tensor::Tensor<std::uint8_t> direction = direction_codes(gradient, extent.rows, extent.cols);
    const bool with_direction = gradient == Gradient::with_direction;
    const std::ptrdiff_t in_cols = image.dims()[1];
    const std::ptrdiff_t out_cols = extent.cols;
    const int band = bands.band_units(extent.rows, std::int64_t{extent.cols} * 2, 8);
    const float maximum = banded_maximum(bands, extent.rows, band, [&](int begin, int end) {
        return magnitudes(kernels, image.data() + begin * in_cols, image.dims()[1], magnitude.data() + begin * out_cols,
                          with_direction ? direction.data() + begin * out_cols : nullptr, end - begin, extent.cols,
                          kMaximumStart);
    });
    return SobelMagnitude{std::move(magnitude), 255.0f / maximum, maximum, std::move(direction)};
}

namespace {

// Rows of a float image, read in place.
class InPlaceFloatRowSource {
public:
    explicit InPlaceFloatRowSource(const tensor::Tensor<float>& image) : image_(image) {}
    int rows() const { return image_.dims()[0]; }
    int cols() const { return image_.dims()[1]; }
    // Reads columns [col, col + width) of rows [first, first + count) for one
    // band, at most most_rows x most_cols at a time; not shared between bands.
    // Row k of what rows() gives starts stride() floats after row k - 1.
    class Band {
    public:
        Band(const InPlaceFloatRowSource& source, int, int) : source_(source) {}
        const float* rows(int first, int, int col, int) {
            return source_.image_.data() + static_cast<std::ptrdiff_t>(first) * source_.cols() + col;
        }
        std::ptrdiff_t stride() const { return source_.cols(); }

    private:
        const InPlaceFloatRowSource& source_;
    };

private:
    const tensor::Tensor<float>& image_;
};

// Rows of an 8-bit image, widened to floats (exactly: 0 to 255) as a band reads
// them; the rows two steps share are widened for each.
class WideningByteRowSource {
public:
    WideningByteRowSource(const std::uint8_t* pixels, int rows, int cols) : pixels_(pixels), rows_(rows), cols_(cols) {}
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    class Band {
    public:
        Band(const WideningByteRowSource& source, int most_rows, int most_cols)
            : source_(source),
              stride_(most_cols),
              widened_(BandScratch::kSecond, static_cast<std::size_t>(most_rows) * static_cast<std::size_t>(most_cols)) {}
        const float* rows(int first, int count, int col, int width) {
            const simd::Kernels& kernels = simd::active_kernels();
            const std::ptrdiff_t cols = source_.cols_;
            for (int k = 0; k < count; ++k) {
                kernels.widen_bytes(source_.pixels_ + (first + k) * cols + col, width, widened_.data() + k * stride_);
            }
            return widened_.data();
        }
        std::ptrdiff_t stride() const { return stride_; }

    private:
        const WideningByteRowSource& source_;
        std::ptrdiff_t stride_;
        BandScratch widened_;
    };

private:
    const std::uint8_t* pixels_;
    int rows_;
    int cols_;
};

template <class Source>
SobelMagnitude magnitude_of_blur(const Source& source, const thread_pool::BandExecutor& bands, Gradient gradient) {
    const tensor::Tensor<float> gaussian = gaussian_kernel();
    constexpr int kBlurRows = 5;
    const int in_cols = source.cols();
    // The checks of conv for the blur and then for the gradient give the same
    // error: the blurred image needs 2 rows and 2 columns at least.
    const ConvExtent blurred{source.rows() - (kBlurRows - 1), in_cols - (kBlurRows - 1)};
    if (blurred.rows < 2 || blurred.cols < 2) throw std::runtime_error("conv: kernel does not fit the image");
    const ConvExtent extent{blurred.rows - 2, blurred.cols - 2};

    // Each band of magnitude rows blurs the rows it reads a few at a time into
    // its thread's scratch rows and takes their gradients at once. The buffer keeps
    // the last two blurred rows of a step as the first two of the next, so no
    // blurred row is computed twice within a band. Every blurred value is made
    // as the blur pass makes it, and every magnitude as sobel_magnitude makes
    // it from them. An image wider than kScratchTileCols blurred columns goes
    // through each band in tiles of that many columns (two shared by
    // neighbouring tiles), so that the scratch stays small whatever the width.
    const simd::Kernels& kernels = simd::active_kernels();
    tensor::Tensor<float> magnitude(extent.rows, extent.cols);
    tensor::Tensor<std::uint8_t> direction = direction_codes(gradient, extent.rows, extent.cols);
    const bool with_direction = gradient == Gradient::with_direction;
    const std::ptrdiff_t out_cols = extent.cols;
    const int tile_cols = std::min(blurred.cols, kScratchTileCols);  // blurred columns of a whole tile
    const int step = scratch_rows(tile_cols, 8);  // whole blocks of the blur kernel's rows
    // Bands of about thread_pool::kBandPixels magnitudes (fewer when a pool of threads asks
    // for more bands): each starts with two blurred rows that the kernel makes
    // one at a time, so short bands would make many rows that way.
    const int band = bands.band_units(extent.rows, extent.cols, 8);
    const float maximum = banded_maximum(bands, extent.rows, band, [&](int begin, int end) {
        typename Source::Band input(source, step + kBlurRows - 1, tile_cols + kBlurRows - 1);
        const BandScratch rows_buffer(BandScratch::kFirst, static_cast<std::size_t>(step + 2) * static_cast<std::size_t>(tile_cols));
        float* buffer = rows_buffer.data();
        float band_maximum = kMaximumStart;
        for (int col = 0; col < extent.cols; col = thread_pool::band_end(col, tile_cols - 2, extent.cols)) {
            const int tile = std::min(tile_cols, blurred.cols - col);  // blurred columns [col, col + tile)
            const std::ptrdiff_t tile_stride = tile;  // of the buffer's rows, as the kernel writes them
            const int read = tile + kBlurRows - 1;
            // Blurred rows begin and begin + 1 first; then each step adds `step` rows.
            kernels.correlate(input.rows(begin, kBlurRows + 1, col, read), static_cast<int>(input.stride()),
                              gaussian.data(), kBlurRows, kBlurRows, buffer, 2, tile);
            for (int first = begin; first < end; first = thread_pool::band_end(first, step, end)) {
                const int count = std::min(step, end - first);
                // Blurred rows first + 2 .. first + count + 1 after the two kept ones.
                kernels.correlate(input.rows(first + 2, count + kBlurRows - 1, col, read),
                                  static_cast<int>(input.stride()), gaussian.data(), kBlurRows, kBlurRows,
                                  buffer + 2 * tile_stride, count, tile);
                if (tile == blurred.cols) {
                    band_maximum = magnitudes(kernels, buffer, tile, magnitude.data() + first * out_cols,
                                              with_direction ? direction.data() + first * out_cols : nullptr, count,
                                              extent.cols, band_maximum);
                } else {
                    // The tile's magnitudes lie in parts of the rows: a row at a time.
                    for (int k = 0; k < count; ++k) {
                        const std::ptrdiff_t at = (first + k) * out_cols + col;
                        band_maximum = magnitudes(kernels, buffer + k * tile_stride, tile, magnitude.data() + at,
                                                  with_direction ? direction.data() + at : nullptr, 1, tile - 2,
                                                  band_maximum);
                    }
                }
                std::copy(buffer + count * tile_stride, buffer + (count + 2) * tile_stride, buffer);
            }
        }
        return band_maximum;
    });
    return SobelMagnitude{std::move(magnitude), 255.0f / maximum, maximum, std::move(direction)};
}

}  // namespace

SobelMagnitude sobel_magnitude_of_blur(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands,
                                       Gradient gradient) {
    if (image.rank() != 2) throw std::runtime_error("conv: must have rank 2");
    return magnitude_of_blur(InPlaceFloatRowSource(image), bands, gradient);
}

SobelMagnitude sobel_magnitude_of_blur(const std::uint8_t* pixels, int rows, int cols, const thread_pool::BandExecutor& bands,
                                       Gradient gradient) {
    return magnitude_of_blur(WideningByteRowSource(pixels, rows, cols), bands, gradient);
}

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands) {
    return scaled_magnitude(sobel_magnitude(image, bands), bands);
}

tensor::Tensor<float> scaled_magnitude(SobelMagnitude m, const thread_pool::BandExecutor& bands) {
    const simd::Kernels& kernels = simd::active_kernels();
    const int rows = m.magnitude.dims()[0];
    const std::ptrdiff_t cols = m.magnitude.dims()[1];
    // Whole rows per band, scaled in place.
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        kernels.scale(m.magnitude.data() + begin * cols, static_cast<int>((end - begin) * cols), m.factor);
    });
    return std::move(m.magnitude);
}

}  // namespace edge_detection
