#include "engine/pipeline_run.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "edge_detection/colour_gradient.hpp"
#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "image_io/gray_pixels.hpp"
#include "thread_pool/thread_lease.hpp"
#include "thread_pool/thread_pool_executor.hpp"
#include "simd/dispatch.hpp"

namespace engine {
namespace {

// More threads than this give no band to the extra ones on any image.
constexpr int kMostThreads = 256;

// Fewer pixels per thread than this, and starting the thread costs more than it saves.
constexpr std::int64_t kPixelsPerThread = std::int64_t{1} << 15;

// The threads worth starting for an image of rows x cols.
int useful_threads(int rows, int cols, int threads) {
    const std::int64_t pixels = std::int64_t{rows} * cols;
    const std::int64_t most = std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, kMostThreads);
    return static_cast<int>(std::min<std::int64_t>(threads, most));
}

int image_rows(const Image& image) { return image.floats != nullptr ? image.floats->dims()[0] : image.byte_rows; }
int image_cols(const Image& image) { return image.floats != nullptr ? image.floats->dims()[1] : image.byte_cols; }

// The float image of an 8-bit one (exact: 0 to 255).
tensor::Tensor<float> widened(const Image& image, const thread_pool::BandExecutor& bands) {
    const int rows = image.byte_rows, cols = image.byte_cols;
    tensor::Tensor<float> floats(rows, cols);
    const simd::Kernels& kernels = simd::active_kernels();
    const std::ptrdiff_t stride = cols;
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            kernels.widen_bytes(image.bytes + r * stride, cols, floats.data() + r * stride);
        }
    });
    return floats;
}

// The first blur pass, the only work that reads the image argument.
tensor::Tensor<float> first_blur_pass(const Image& image, const thread_pool::BandExecutor& bands,
                                      const RunHooks& hooks) {
    if (image.floats != nullptr) {
        tensor::Tensor<float> once = edge_detection::gaussian_blur(*image.floats, 1, bands, nullptr);
        hooks.input_done();
        return once;
    }
    const tensor::Tensor<float> floats = widened(image, bands);
    hooks.input_done();
    return edge_detection::gaussian_blur(floats, 1, bands, nullptr);
}

// The magnitudes of Sobel on the blur's last pass, that pass made a few rows at
// a time as the gradient reads them; with thin, each magnitude's gradient
// direction is made in the same pass.
edge_detection::SobelMagnitude magnitude(const Detector& detector, const Image& image,
                                         const thread_pool::BandExecutor& bands, const RunHooks& hooks) {
    const edge_detection::Gradient wanted =
        detector.thin ? edge_detection::Gradient::with_direction : edge_detection::Gradient::magnitude_only;
    if (detector.blur_passes == 1) {
        edge_detection::SobelMagnitude m =
            image.floats != nullptr
                ? edge_detection::sobel_magnitude_of_blur(*image.floats, bands, wanted)
                : edge_detection::sobel_magnitude_of_blur(image.bytes, image.byte_rows, image.byte_cols, bands,
                                                          wanted);
        hooks.input_done();
        return m;
    }
    tensor::Tensor<float> blurred = first_blur_pass(image, bands, hooks);
    if (detector.blur_passes > 2) blurred = edge_detection::gaussian_blur(blurred, detector.blur_passes - 2, bands, nullptr);
    return edge_detection::sobel_magnitude_of_blur(blurred, bands, wanted);
}

// One channel of a colour image, as a gray image of its own.
struct Plane {
    tensor::Tensor<std::uint8_t> bytes;
    tensor::Tensor<float> floats;
    bool of_floats = false;

    Image image() const {
        return of_floats ? Image::of_floats(floats) : Image::of_bytes(bytes.data(), bytes.dims()[0], bytes.dims()[1]);
    }
};

Plane plane_of(const Image& image, int channel, const thread_pool::BandExecutor& bands) {
    const int rows = image_rows(image), cols = image_cols(image);
    const std::ptrdiff_t row_pixels = cols;
    Plane plane;
    if (image.floats != nullptr) {
        plane.floats = tensor::Tensor<float>(rows, cols);
        const float* in = image.floats->data();
        float* out = plane.floats.data();
        thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
            for (std::ptrdiff_t n = begin * row_pixels; n < end * row_pixels; ++n) out[n] = in[3 * n + channel];
        });
        plane.of_floats = true;
    } else {
        plane.bytes = tensor::Tensor<std::uint8_t>(rows, cols);
        const std::uint8_t* in = image.bytes;
        std::uint8_t* out = plane.bytes.data();
        thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
            for (std::ptrdiff_t n = begin * row_pixels; n < end * row_pixels; ++n) out[n] = in[3 * n + channel];
        });
    }
    return plane;
}

// The magnitudes (and, with thin, directions) of the image: of its one channel,
// or the largest of its three channels' per pixel, scaled as one.
edge_detection::SobelMagnitude gradient(const Detector& detector, const Image& image,
                                        const thread_pool::BandExecutor& bands, const RunHooks& hooks) {
    if (image.channels == 1) return magnitude(detector, image, bands, hooks);
    std::vector<Plane> planes;
    for (int c = 0; c < 3; ++c) {
        planes.push_back(plane_of(image, c, bands));
        bands.check();
    }
    hooks.input_done();
    const RunHooks own_memory{hooks.check, [] {}};
    edge_detection::SobelMagnitude folded = magnitude(detector, planes[0].image(), bands, own_memory);
    planes[0] = Plane{};
    for (int c = 1; c < 3; ++c) {
        const edge_detection::SobelMagnitude channel = magnitude(detector, planes[c].image(), bands, own_memory);
        planes[c] = Plane{};
        edge_detection::fold_channel(folded, channel, bands);
    }
    edge_detection::set_factor(folded, bands);
    return folded;
}

// The edge map of hysteresis on the suppressed magnitudes, as Pixel (float or bytes).
template <class Pixel>
tensor::Tensor<Pixel> edge_map_of(const Detector& detector, const edge_detection::SobelMagnitude& sobel,
                                  const thread_pool::BandExecutor& bands) {
    if constexpr (std::is_same_v<Pixel, float>) {
        if (detector.thin) {
            return edge_detection::hysteresis_of_thinned(sobel.magnitude, sobel.direction, sobel.factor, detector.low,
                                                         detector.high, bands);
        }
        return edge_detection::hysteresis_of_suppressed(sobel.magnitude, sobel.factor, detector.low, detector.high,
                                                        bands);
    } else {
        if (detector.thin) {
            return edge_detection::edge_bytes_of_thinned(sobel.magnitude, sobel.direction, sobel.factor, detector.low,
                                                         detector.high, bands);
        }
        return edge_detection::edge_bytes_of_suppressed(sobel.magnitude, sobel.factor, detector.low, detector.high,
                                                        bands);
    }
}

// Whether the image counts as flat by the detector's rule, from its magnitudes.
bool flat(const Detector& detector, const edge_detection::SobelMagnitude& sobel) {
    return sobel.maximum <= detector.flat_below;
}

// The all-zero map of the magnitudes' size: a flat image's map past the blur.
template <typename T>
tensor::Tensor<T> zeros_like(const tensor::Tensor<float>& magnitude) {
    tensor::Tensor<T> zeros(magnitude.dims()[0], magnitude.dims()[1]);
    std::fill(zeros.data(), zeros.data() + zeros.length(), T{0});
    return zeros;
}

// The float map of the stage.
tensor::Tensor<float> float_map(const Detector& detector, const Image& image, const thread_pool::BandExecutor& bands,
                                const RunHooks& hooks) {
    if (detector.stage == Stage::blur || (detector.stage == Stage::sobel && image.channels == 1)) {
        tensor::Tensor<float> blurred = first_blur_pass(image, bands, hooks);
        if (detector.blur_passes > 1) {
            blurred = edge_detection::gaussian_blur(blurred, detector.blur_passes - 1, bands, nullptr);
        }
        if (detector.stage == Stage::blur) return blurred;
        edge_detection::SobelMagnitude sobel = edge_detection::sobel_magnitude(blurred, bands);
        if (flat(detector, sobel)) return zeros_like<float>(sobel.magnitude);
        return edge_detection::scaled_magnitude(std::move(sobel), bands);
    }
    if (detector.stage == Stage::sobel) {
        // A colour image's: the folded magnitudes, scaled as sobel_operator scales.
        edge_detection::SobelMagnitude m = gradient(detector, image, bands, hooks);
        if (flat(detector, m)) return zeros_like<float>(m.magnitude);
        return edge_detection::scaled_magnitude(std::move(m), bands);
    }
    // Past Sobel, its scaled magnitudes are read only by the suppression, which
    // scales each value as it reads it; and the suppressed values are read only
    // by the thresholds. Each is made as the stage calls make it.
    edge_detection::SobelMagnitude sobel = gradient(detector, image, bands, hooks);
    if (flat(detector, sobel)) return zeros_like<float>(sobel.magnitude);
    if (detector.stage == Stage::edges) return edge_map_of<float>(detector, sobel, bands);
    tensor::Tensor<float> suppressed = [&] {
        const edge_detection::SobelMagnitude read = std::move(sobel);  // freed once suppressed
        if (detector.thin) {
            return edge_detection::thin_suppression_of_scaled(read.magnitude, read.direction, read.factor, bands);
        }
        return edge_detection::non_max_suppression_of_scaled(read.magnitude, read.factor, bands);
    }();
    if (detector.stage == Stage::nms) return suppressed;
    return edge_detection::double_threshold(suppressed, detector.low, detector.high, bands);
}

// The bytes of a float map by the file rule.
tensor::Tensor<std::uint8_t> file_bytes(const tensor::Tensor<float>& map, bool levels) {
    const int rows = map.dims()[0], cols = map.dims()[1];
    tensor::Tensor<std::uint8_t> bytes(rows, cols);
    const image_io::FloatImageView view{reinterpret_cast<const char*>(map.data()), rows, cols,
                                                static_cast<std::ptrdiff_t>(cols * sizeof(float)),
                                                static_cast<std::ptrdiff_t>(sizeof(float))};
    image_io::RefusedValue refused{};
    const auto conversion = levels ? image_io::Conversion::kExact : image_io::Conversion::kClamp;
    if (!image_io::gray_pixels(view, conversion, bytes.data(), refused)) {
        throw std::logic_error("detect: a level map holds a value other than 0, 50 and 255");
    }
    return bytes;
}

// `map` in the middle of a zero image of rows x cols, `margin` pixels in.
template <typename T>
tensor::Tensor<T> placed(const tensor::Tensor<T>& map, int rows, int cols, int margin) {
    tensor::Tensor<T> full(rows, cols);
    std::fill(full.data(), full.data() + full.length(), T{0});
    const int map_rows = map.dims()[0], map_cols = map.dims()[1];
    for (int r = 0; r < map_rows; ++r) {
        std::memcpy(full.data() + static_cast<std::ptrdiff_t>(r + margin) * cols + margin,
                    map.data() + static_cast<std::ptrdiff_t>(r) * map_cols, sizeof(T) * map_cols);
    }
    return full;
}

}  // namespace

Stage stage_named(const std::string& name) {
    for (const Stage s : {Stage::blur, Stage::sobel, Stage::nms, Stage::threshold, Stage::edges}) {
        if (name == stage_name(s)) return s;
    }
    throw std::invalid_argument("detect: stage must be one of blur, sobel, nms, threshold, edges");
}

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::blur: return "blur";
        case Stage::sobel: return "sobel";
        case Stage::nms: return "nms";
        case Stage::threshold: return "threshold";
        case Stage::edges: return "edges";
    }
    return "";
}

int Detector::margin() const { return 2 * blur_passes + (stage == Stage::blur ? 0 : 1); }

std::vector<std::pair<Stage, std::pair<int, int>>> Detector::stage_sizes(int rows, int cols) const {
    std::vector<std::pair<Stage, std::pair<int, int>>> sizes;
    const int blurred_rows = rows - 4 * blur_passes, blurred_cols = cols - 4 * blur_passes;
    sizes.push_back({Stage::blur, {blurred_rows, blurred_cols}});
    if (stage == Stage::blur) return sizes;
    for (const Stage s : {Stage::sobel, Stage::nms}) sizes.push_back({s, {blurred_rows - 2, blurred_cols - 2}});
    if (levels()) sizes.push_back({stage, {blurred_rows - 2, blurred_cols - 2}});
    while (sizes.back().first != stage) sizes.pop_back();
    return sizes;
}

void check_sizes_and_thresholds(const Detector& detector, const Image& image) {
    if (detector.color && image.channels != 3) {
        throw std::invalid_argument("detect: color=True needs a rows x cols x 3 image, one value per channel");
    }
    if (!detector.color && image.channels != 1) {
        throw std::invalid_argument("detect: a colour image needs color=True");
    }
    if (detector.color && detector.stage == Stage::blur) {
        throw std::invalid_argument(
            "detect: a colour run has no blur map (each channel is blurred on its own); ask for sobel or a later stage");
    }
    const int blur_passes = detector.blur_passes;
    if (blur_passes < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    if (image.channels == 3) {
        if (image.floats != nullptr &&
            (image.floats->rank() != 3 || image.floats->dims()[2] != 3)) {
            throw std::invalid_argument("detect: color=True needs a rows x cols x 3 image, one value per channel");
        }
        edge_detection::check_blur_passes(image_rows(image), image_cols(image), blur_passes);
    } else if (image.floats != nullptr) {
        edge_detection::check_blur_passes(*image.floats, blur_passes);
    } else {
        edge_detection::check_blur_passes(image.byte_rows, image.byte_cols, blur_passes);
    }
    if (detector.stage == Stage::blur) return;
    // sobel_operator's 3x3 correlations need 2 rows and 2 columns at least.
    const std::int64_t shrink = std::int64_t{4} * blur_passes;
    if (image_rows(image) - shrink < 2 || image_cols(image) - shrink < 2) {
        throw std::runtime_error("conv: kernel does not fit the image");
    }
    if (detector.stage != Stage::edges) return;
    // The checks of the hysterisis entry point, in its order (NaN passes both).
    if (detector.low < 0 || detector.high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (detector.low > detector.high) throw std::runtime_error("hysterisis: low must be <= high");
}

EdgeMap detect(const Detector& detector, const Image& image, MapType type, int threads, const RunHooks& hooks) {
    check_sizes_and_thresholds(detector, image);
    const int rows = image_rows(image), cols = image_cols(image);
    const int used = useful_threads(rows, cols, threads);
    const thread_pool::ThreadLease lease(used);
    const thread_pool::ThreadPoolExecutor pool(lease.threads(), used, hooks.check);
    EdgeMap out;
    out.type = type;
    if (type == MapType::bytes && detector.stage == Stage::edges) {
        // The edge map written as bytes from the reached bits, never as floats.
        const edge_detection::SobelMagnitude sobel = gradient(detector, image, pool, hooks);
        out.bytes = flat(detector, sobel) ? zeros_like<std::uint8_t>(sobel.magnitude)
                                          : edge_map_of<std::uint8_t>(detector, sobel, pool);
    } else if (type == MapType::bytes) {
        out.bytes = file_bytes(float_map(detector, image, pool, hooks), detector.levels());
    } else {
        out.floats = float_map(detector, image, pool, hooks);
    }
    if (detector.keep_size) {
        if (type == MapType::bytes) {
            out.bytes = placed(out.bytes, rows, cols, detector.margin());
        } else {
            out.floats = placed(out.floats, rows, cols, detector.margin());
        }
    }
    return out;
}

}  // namespace engine
