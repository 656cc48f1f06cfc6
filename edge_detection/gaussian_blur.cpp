#include "edge_detection/gaussian_blur.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "edge_detection/conv.hpp"
#include "tensor/scalar_op.hpp"

namespace edge_detection {
namespace {

// The integer weights, summing to 159.
tensor::Tensor<float> gaussian_weights() {
    static constexpr float weights[25] = {
        2, 4,  5,  4,  2,
        4, 9,  12, 9,  4,
        5, 12, 15, 12, 5,
        4, 9,  12, 9,  4,
        2, 4,  5,  4,  2,
    };
    tensor::Tensor<float> t(5, 5);
    std::copy(weights, weights + 25, t.data());
    return t;
}

constexpr int kKernelExtent = 5;
constexpr int kShrinkPerPass = kKernelExtent - 1;

void announce_pass(std::ostream* announce) {
    if (announce != nullptr) *announce << "gaussian_blur" << '\n' << std::flush;
}

}  // namespace

tensor::Tensor<float> gaussian_kernel() { return tensor::scalar_op(gaussian_weights(), 159.0f, "div"); }

namespace {

// The first failing pass of `times` on a rank-2 image whose smaller extent is `extent`.
int first_failing_pass_of_extent(std::int64_t extent, int times) {
    if (times <= 0) return 0;
    // Pass k (from 1) starts on an extent of e - 4 (k - 1) and can be made while
    // that is at least 4 (a result of extent 0 included).
    const std::int64_t passes_that_fit = extent < kShrinkPerPass ? 0 : (extent - kShrinkPerPass) / kShrinkPerPass + 1;
    return passes_that_fit >= times ? 0 : static_cast<int>(passes_that_fit + 1);
}

}  // namespace

int first_failing_blur_pass(const tensor::Tensor<float>& image, int times) {
    if (times <= 0) return 0;
    if (image.rank() != 2) return 1;
    return first_failing_pass_of_extent(std::min(image.dims()[0], image.dims()[1]), times);
}

void check_blur_passes(const tensor::Tensor<float>& image, int times) {
    if (first_failing_blur_pass(image, times) == 0) return;
    if (image.rank() != 2) throw std::runtime_error("conv: must have rank 2");
    throw std::runtime_error("conv: kernel does not fit the image");
}

void check_blur_passes(int rows, int cols, int times) {
    if (first_failing_pass_of_extent(std::min(rows, cols), times) != 0) {
        throw std::runtime_error("conv: kernel does not fit the image");
    }
}

tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times, const thread_pool::BandExecutor& bands,
                                    std::ostream* announce) {
    const tensor::Tensor<float> kernel = gaussian_kernel();
    if (times <= 0) return image;
    if (const int failing = first_failing_blur_pass(image, times)) {
        for (int pass = 0; pass < failing; ++pass) announce_pass(announce);
        check_blur_passes(image, times);
    }
    // The first pass reads the input directly; later passes replace the running
    // result, so at most the running result and the next one are alive.
    announce_pass(announce);
    tensor::Tensor<float> result = conv(image, kernel, bands);
    for (int pass = 1; pass < times; ++pass) {
        announce_pass(announce);
        result = conv(result, kernel, bands);
    }
    return result;
}

tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times) {
    return gaussian_blur(image, times, thread_pool::calling_thread_executor(), &std::cout);
}

}  // namespace edge_detection
