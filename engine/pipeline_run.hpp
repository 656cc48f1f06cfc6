// The whole edge detector up to one stage, each stage's rows spread over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tensor/tensor.hpp"

namespace engine {

// The stages a run can stop after, in pipeline order.
enum class Stage { blur, sobel, nms, threshold, edges };

// The stage of a name ("blur", "sobel", "nms", "threshold", "edges"); throws
// std::invalid_argument for any other.
Stage stage_named(const std::string& name);

// The name of a stage, as stage_named takes it.
const char* stage_name(Stage stage);

// What the detector is asked to do: gaussian_blur(image, blur_passes), then
// sobel_operator, non_max_suppression, and double_threshold(low, high) or
// hysterisis(low, high), up to `stage`; with keep_size the map is put back at
// its place in an image of the input's size, zeros around it. With thin, the
// suppression follows the gradient (edge_detection::thin_suppression_of_scaled)
// in place of non_max_suppression. With color, the image has three channels,
// each blurred and differentiated on its own, and each pixel's magnitude is the
// largest of its channels' (see edge_detection/colour_gradient.hpp), with the
// direction of that channel; the scaling and the later stages follow as for
// gray. A colour run has no blur map.
struct Detector {
    int blur_passes = 1;
    float low = 20.0f;
    float high = 40.0f;
    Stage stage = Stage::edges;
    bool keep_size = false;
    bool thin = false;
    bool color = false;
    // The package's rule for images without a real gradient: when the largest
    // Sobel magnitude is at most this, every map past the blur is all zeros
    // (no edge pixels) instead of the stage calls' rounding residue scaled to
    // 255 or NaN. -infinity (the default) keeps the stage calls' maps.
    float flat_below = -std::numeric_limits<float>::infinity();

    // Each stage's map of a rows x cols image, up to `stage`, as (rows, cols):
    // every blur pass takes 2 pixels off each side, Sobel 1 more, and the later
    // stages keep the size. Meaningful once check_sizes_and_thresholds has passed.
    std::vector<std::pair<Stage, std::pair<int, int>>> stage_sizes(int rows, int cols) const;

    // The pixels the map lacks on each side of the image.
    int margin() const;

    // Whether the stage's map holds only the levels 0, 50 and 255.
    bool levels() const { return stage == Stage::threshold || stage == Stage::edges; }
};

// The image a run reads: either rows x cols row-major 8-bit pixels, or a float
// tensor (of any rank: check_sizes_and_thresholds refuses all but 2, as the stage
// calls do). A colour image has 3 channels: rows x cols x 3 bytes, each pixel's
// three in a row, or a rows x cols x 3 tensor.
struct Image {
    const std::uint8_t* bytes = nullptr;
    int byte_rows = 0;
    int byte_cols = 0;
    const tensor::Tensor<float>* floats = nullptr;
    int channels = 1;

    static Image of_bytes(const std::uint8_t* pixels, int rows, int cols, int channels = 1) {
        return {pixels, rows, cols, nullptr, channels};
    }
    static Image of_floats(const tensor::Tensor<float>& image, int channels = 1) {
        return {nullptr, 0, 0, &image, channels};
    }
};

// Checks every argument as the chain of stage calls would, in its order, and
// throws the first error before anything is computed:
//   color and a gray image, or     std::invalid_argument: "detect: color=True needs a
//   a colour one without color       rows x cols x 3 image", "detect: a colour image needs color=True"
//   color and stage blur            std::invalid_argument: "detect: a colour run has no blur map ..."
//   blur_passes < 1                 "gaussian_blur: times must be >= 1"
//   image not rank 2 / too small    "conv: must have rank 2", "conv: kernel does not fit the image"
//   blurred image below 2 x 2       "conv: kernel does not fit the image" (sobel and later)
//   stage edges, low or high < 0    "hysterisis: thresholds must be >= 0"
//   stage edges, low > high         "hysterisis: low must be <= high"
void check_sizes_and_thresholds(const Detector& detector, const Image& image);

// How the map comes back: as floats, the values of the stage calls; or as
// bytes, the file rule of image_io::gray_pixels (the levels exactly, the
// values of the other stages clamped to 0..255 and truncated, NaN as 0).
enum class MapType { floats, bytes };

// One of the two, by the MapType asked for.
struct EdgeMap {
    MapType type = MapType::floats;
    tensor::Tensor<float> floats;
    tensor::Tensor<std::uint8_t> bytes;
};

// How a run reaches memory that Python can reach, and how it stops for Ctrl-C.
struct RunHooks {
    // Called on the calling thread between pieces of work; throws to stop.
    std::function<void()> check;
    // Called once the image argument has been read for the last time (after the
    // first pass that reads it): from then on the run works on its own memory only.
    std::function<void()> input_done;
};

// The one entry point of the detector: check_sizes_and_thresholds, then the
// stages, with the bits of the stage calls, on up to `threads` threads, the
// calling one included (no more than one per 32768 pixels of the image and 256
// in all: more would have no work worth starting a thread for). The threads are
// kept for the next run (see thread_lease.hpp). Past the blur, its last pass is
// made a few rows at a time as Sobel reads them, and the suppressed rows a few
// at a time as the thresholds classify them. Nothing is written to standard output.
EdgeMap detect(const Detector& detector, const Image& image, MapType type, int threads, const RunHooks& hooks);

}  // namespace engine
