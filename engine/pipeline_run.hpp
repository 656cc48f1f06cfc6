// The whole edge detector up to one stage, each stage's rows spread over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tensor/tensor.hpp"

namespace engine {

// The stages a run can stop after, in pipeline order.
enum class Stage { blur, sobel, nms, threshold, edges };

// The stage of a name ("blur", "sobel", "nms", "threshold", "edges"); throws
// std::invalid_argument for any other.
Stage stage_named(const std::string& name);

// How a run reaches memory that Python can reach, and how it stops for Ctrl-C.
struct RunHooks {
    // Called on the calling thread between pieces of work; throws to stop.
    std::function<void()> check;
    // Called once the image argument has been read for the last time (after the
    // first pass that reads it): from then on the run works on its own memory only.
    std::function<void()> input_done;
};

// Checks every argument as the chain of stage calls would, in its order, and
// throws the first error before anything is computed:
//   blur < 1                        "gaussian_blur: times must be >= 1"
//   image not rank 2 / too small    "conv: must have rank 2", "conv: kernel does not fit the image"
//   blurred image below 2 x 2       "conv: kernel does not fit the image" (sobel and later)
//   stage edges, low or high < 0    "hysterisis: thresholds must be >= 0"
//   stage edges, low > high         "hysterisis: low must be <= high"
void check_run(const tensor::Tensor<float>& image, int blur, float low, float high, Stage stage);

// gaussian_blur(image, blur), then sobel_operator, non_max_suppression and
// double_threshold(low, high) or hysterisis(low, high), up to `stage`, with the
// bits of those calls, on up to `threads` threads, the calling one included
// (no more than one per 32768 pixels of the image and 256 in all: more would
// have no work worth starting a thread for). The threads are kept for the
// next run (see thread_lease.hpp). Nothing is written to standard output.
tensor::Tensor<float> run(const tensor::Tensor<float>& image, int blur, float low, float high, Stage stage,
                          int threads, const RunHooks& hooks);

// The edge map of run(image, blur, low, high, Stage::edges, threads, hooks) for
// the float image of the rows x cols 8-bit image `pixels` (row-major), as
// bytes (255 and 0): the same levels, from the same bits, without the float
// image being made (with blur 1) or the float map being written. Checks and
// errors are those of run.
tensor::Tensor<std::uint8_t> edges_of_gray8(const std::uint8_t* pixels, int rows, int cols, int blur, float low,
                                            float high, int threads, const RunHooks& hooks);

}  // namespace engine
