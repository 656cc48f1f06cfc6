#include "engine/pipeline_run.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "thread_pool/thread_pool_executor.hpp"
#include "thread_pool/thread_lease.hpp"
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

// The float image of an 8-bit one (exact: 0 to 255).
tensor::Tensor<float> widened(const std::uint8_t* pixels, int rows, int cols, const thread_pool::BandExecutor& bands) {
    tensor::Tensor<float> image(rows, cols);
    const simd::Kernels& kernels = simd::active_kernels();
    const std::ptrdiff_t stride = cols;
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        for (int r = begin; r < end; ++r) kernels.widen_bytes(pixels + r * stride, cols, image.data() + r * stride);
    });
    return image;
}

// The magnitudes of `blur` (2 or more) passes whose first made `once`: the
// passes between on their own, the last one with the gradient.
edge_detection::SobelMagnitude magnitude_after_blur(tensor::Tensor<float> once, int blur,
                                                    const thread_pool::BandExecutor& bands) {
    if (blur > 2) once = edge_detection::gaussian_blur(once, blur - 2, bands, nullptr);
    return edge_detection::sobel_magnitude_of_blur(once, bands);
}

}  // namespace

Stage stage_named(const std::string& name) {
    if (name == "blur") return Stage::blur;
    if (name == "sobel") return Stage::sobel;
    if (name == "nms") return Stage::nms;
    if (name == "threshold") return Stage::threshold;
    if (name == "edges") return Stage::edges;
    throw std::invalid_argument("run: stage must be one of blur, sobel, nms, threshold, edges");
}

namespace {

// The checks of check_run past the image's rank.
void check_extents(int rows, int cols, int blur, float low, float high, Stage stage) {
    if (blur < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    edge_detection::check_blur_passes(rows, cols, blur);
    if (stage == Stage::blur) return;
    // sobel_operator's 3x3 correlations need 2 rows and 2 columns at least.
    const std::int64_t shrink = std::int64_t{4} * blur;
    if (rows - shrink < 2 || cols - shrink < 2) throw std::runtime_error("conv: kernel does not fit the image");
    if (stage != Stage::edges) return;
    // The checks of the hysterisis entry point, in its order (NaN passes both).
    if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
}

}  // namespace

void check_run(const tensor::Tensor<float>& image, int blur, float low, float high, Stage stage) {
    if (blur < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    edge_detection::check_blur_passes(image, blur);
    check_extents(image.dims()[0], image.dims()[1], blur, low, high, stage);
}

tensor::Tensor<float> run(const tensor::Tensor<float>& image, int blur, float low, float high, Stage stage,
                          int threads, const RunHooks& hooks) {
    check_run(image, blur, low, high, stage);
    const int used = useful_threads(image.dims()[0], image.dims()[1], threads);
    const thread_pool::ThreadLease lease(used);
    const thread_pool::ThreadPoolExecutor pool(lease.threads(), used, hooks.check);
    if (stage == Stage::blur || stage == Stage::sobel) {
        // Blurring n times is one pass, then n - 1 more on its result: the first
        // pass is the only work that reads the image argument.
        tensor::Tensor<float> result = edge_detection::gaussian_blur(image, 1, pool, nullptr);
        hooks.input_done();
        if (blur > 1) result = edge_detection::gaussian_blur(result, blur - 1, pool, nullptr);
        if (stage == Stage::blur) return result;
        return edge_detection::sobel_operator(result, pool);
    }
    // Past the blur, its last pass is read only by Sobel, which takes it a few
    // rows at a time as they are blurred; past Sobel, its scaled magnitudes are
    // read only by the suppression, which scales each value as it reads it; and
    // the suppressed values are read only by the thresholds. Each is made as
    // the stage calls make it, so the bits are theirs, without the passes that
    // would write those images and read them back.
    edge_detection::SobelMagnitude sobel = [&] {
        if (blur == 1) {
            edge_detection::SobelMagnitude m = edge_detection::sobel_magnitude_of_blur(image, pool);
            hooks.input_done();
            return m;
        }
        tensor::Tensor<float> once = edge_detection::gaussian_blur(image, 1, pool, nullptr);
        hooks.input_done();
        return magnitude_after_blur(std::move(once), blur, pool);
    }();
    if (stage == Stage::edges) {
        return edge_detection::hysteresis_of_suppressed(sobel.magnitude, sobel.factor, low, high, pool);
    }
    tensor::Tensor<float> suppressed = [&] {
        const edge_detection::SobelMagnitude read = std::move(sobel);  // freed once suppressed
        return edge_detection::non_max_suppression_of_scaled(read.magnitude, read.factor, pool);
    }();
    if (stage == Stage::nms) return suppressed;
    return edge_detection::double_threshold(suppressed, low, high, pool);
}

tensor::Tensor<std::uint8_t> edges_of_gray8(const std::uint8_t* pixels, int rows, int cols, int blur, float low,
                                            float high, int threads, const RunHooks& hooks) {
    check_extents(rows, cols, blur, low, high, Stage::edges);
    const int used = useful_threads(rows, cols, threads);
    const thread_pool::ThreadLease lease(used);
    const thread_pool::ThreadPoolExecutor pool(lease.threads(), used, hooks.check);
    edge_detection::SobelMagnitude sobel = [&] {
        if (blur == 1) {
            edge_detection::SobelMagnitude m = edge_detection::sobel_magnitude_of_blur(pixels, rows, cols, pool);
            hooks.input_done();
            return m;
        }
        tensor::Tensor<float> once = [&] {
            const tensor::Tensor<float> image = widened(pixels, rows, cols, pool);
            hooks.input_done();
            return edge_detection::gaussian_blur(image, 1, pool, nullptr);
        }();
        return magnitude_after_blur(std::move(once), blur, pool);
    }();
    return edge_detection::edge_bytes_of_suppressed(sobel.magnitude, sobel.factor, low, high, pool);
}

}  // namespace engine
