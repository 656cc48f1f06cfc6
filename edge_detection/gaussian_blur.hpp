// Smoothing by a 5x5 integer approximation of a Gaussian, normalised by 159.
#pragma once

#include <iosfwd>

#include "thread_pool/band_executor.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {

// The 5x5 kernel of each pass: the integer weights, each divided by 159.
tensor::Tensor<float> gaussian_kernel();

// The number (from 1) of the first of `times` passes whose correlation cannot
// be made on image, because image is not rank 2 or because the running result
// has become smaller than the kernel; 0 when every pass can be made.
int first_failing_blur_pass(const tensor::Tensor<float>& image, int times);

// Throws the error that pass first_failing_blur_pass(image, times) meets, when
// there is one: "conv: must have rank 2" or "conv: kernel does not fit the
// image". Nothing is computed or written.
void check_blur_passes(const tensor::Tensor<float>& image, int times);

// The same for a rank-2 image of rows x cols.
void check_blur_passes(int rows, int cols, int times);

// Correlates image with the normalised kernel `times` times; each pass makes the
// image 4 rows and 4 columns smaller. Before each pass the line "gaussian_blur"
// is written to std::cout and flushed. times <= 0 means no pass: a copy of image.
//
// When some pass cannot be made, the call fails at once with that pass's error
// (see check_blur_passes), without computing the passes before it. It writes
// the same lines as running the passes up to the failing one would have: one
// per pass, the failing pass included.
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times);

// The same passes with their rows computed in bands run by `bands`; the line
// before each pass goes to `announce`, or nowhere when it is null.
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times, const thread_pool::BandExecutor& bands,
                                    std::ostream* announce);

}  // namespace edge_detection
