// Gradient magnitude by the 3x3 Sobel kernels, scaled so that its maximum is 255.
#pragma once

#include <cstdint>

#include "thread_pool/band_executor.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {

// New (H - 2) x (W - 2) tensor: sqrt(gx^2 + gy^2) * (255 / max), where gx and gy
// are the correlations with the horizontal- and vertical-difference kernels and
// max the largest magnitude that is not NaN (from -2^31 up). A zero maximum makes
// every element 0 * inf = NaN. Errors are those of conv.
// The work is done in bands of rows run by `bands`.
tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image,
                                     const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// The magnitudes before the scaling, their maximum (the strictly greater scan
// from -2^31, NaN skipped) and the factor (255 / maximum) that scales them:
// element n of sobel_operator's result is magnitude[n] * factor. Where asked
// for (Gradient::with_direction), `direction` holds the direction code of each
// magnitude's (gx, gy) (simd/gradient_direction.hpp), in the magnitude's shape;
// else it is an empty scalar.
struct SobelMagnitude {
    tensor::Tensor<float> magnitude;
    float factor;
    float maximum;
    tensor::Tensor<std::uint8_t> direction;
};

// What a magnitude pass makes besides the magnitudes.
enum class Gradient { magnitude_only, with_direction };
SobelMagnitude sobel_magnitude(const tensor::Tensor<float>& image, const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor(),
                               Gradient gradient = Gradient::magnitude_only);

// sobel_operator's result from its magnitudes: each one times the factor, in place.
tensor::Tensor<float> scaled_magnitude(SobelMagnitude m,
                                       const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// sobel_magnitude of gaussian_blur(image, 1) without the blurred image being
// made: the same bits, with each band's blurred rows made a few at a time and
// read while they are still in cache. Errors are those of conv, for the blur
// and then for the gradient.
SobelMagnitude sobel_magnitude_of_blur(const tensor::Tensor<float>& image,
                                       const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor(),
                                       Gradient gradient = Gradient::magnitude_only);

// The same for the rows x cols 8-bit image `pixels` (row-major), as the float
// image of its values (0 to 255) would give it; its rows are widened a few at
// a time as the blur reads them.
SobelMagnitude sobel_magnitude_of_blur(const std::uint8_t* pixels, int rows, int cols,
                                       const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor(),
                                       Gradient gradient = Gradient::magnitude_only);

}  // namespace edge_detection
