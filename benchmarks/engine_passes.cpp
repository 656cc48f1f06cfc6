// Where the engine's time goes, phase by phase and thread by thread, on a chosen
// vector target, and what a route that never stores the magnitude image would
// cost: its first pass (blur and gradient keeping only each band's maximum) and
// its second (blur and gradient again, a band at a time in cache, suppressed and
// classified at once) are timed here as prototypes, beside the stored route's
// phases (the fused blur and gradient writing the magnitudes; their suppression,
// classification and hysteresis). The prototypes' maps are not the detector's
// (their band edges are rough): they only time the work of that route.
//
//   bench_engine_passes ROWS COLS THREADS TARGET REPS   (TARGET: best or a target's name)
//
// Prints one JSON object: per phase the median wall time in ms and the busy
// time of the busiest and the idlest thread (ms, median over the repetitions).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "edge_detection/band_scratch.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "simd/dispatch.hpp"
#include "thread_pool/thread_pool_executor.hpp"

namespace {

// Floats of the calling thread's own, kept from band to band (slot 0 to 2).
float* thread_scratch(int slot, std::size_t count) {
    thread_local std::vector<float> kept[3];
    if (kept[slot].size() < count) kept[slot].resize(count);
    return kept[slot].data();
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Busy time per thread of the bands run through busy().
class ThreadBusy {
public:
    template <class F>
    void busy(F f) {
        const double start = thread_cpu_ms();
        f();
        const double spent = thread_cpu_ms() - start;
        std::lock_guard<std::mutex> lock(mutex_);
        ms_[std::this_thread::get_id()] += spent;
    }
    std::pair<double, double> most_least(int threads) const {
        std::vector<double> all;
        for (const auto& [id, ms] : ms_) all.push_back(ms);
        while (static_cast<int>(all.size()) < threads) all.push_back(0.0);
        return {*std::max_element(all.begin(), all.end()), *std::min_element(all.begin(), all.end())};
    }

private:
    std::mutex mutex_;
    std::map<std::thread::id, double> ms_;
};

constexpr int kBlurRows = 5;

// Blurred rows of an 8-bit image made a step at a time, as the fused pass makes
// them, and their magnitudes written to `out` (a row pointer per step).
struct BlurGradient {
    const std::uint8_t* pixels;
    int rows, cols;  // of the image
    int blurred_cols() const { return cols - 4; }
    int magnitude_cols() const { return cols - 6; }
    int magnitude_rows() const { return rows - 6; }
};

// Runs `each_step(first, count, magnitudes)` over magnitude rows [begin, end) of
// a band, the magnitudes of a step in scratch of the thread, in cache.
template <class EachStep>
float blur_gradient_steps(const BlurGradient& g, const float* gaussian, int begin, int end, int step,
                          EachStep each_step) {
    const simd::Kernels& kernels = simd::active_kernels();
    const int bc = g.blurred_cols(), mc = g.magnitude_cols();
    float* const widened = thread_scratch(0, static_cast<std::size_t>(step + kBlurRows - 1) * g.cols);
    float* const blurred = thread_scratch(1, static_cast<std::size_t>(step + 2) * bc);
    float* const magnitudes = thread_scratch(2, static_cast<std::size_t>(step + 2) * mc);
    const auto widen = [&](int first, int count) {
        for (int k = 0; k < count; ++k) {
            kernels.widen_bytes(g.pixels + static_cast<std::ptrdiff_t>(first + k) * g.cols, g.cols,
                                widened + static_cast<std::ptrdiff_t>(k) * g.cols);
        }
        return widened;
    };
    kernels.correlate(widen(begin, kBlurRows + 1), g.cols, gaussian, kBlurRows, kBlurRows, blurred, 2, bc);
    std::fill_n(magnitudes, 2 * static_cast<std::ptrdiff_t>(mc), 0.0f);  // rows before the band's first
    float maximum = -2147483648.0f;
    for (int first = begin; first < end; first += step) {
        const int count = std::min(step, end - first);
        kernels.correlate(widen(first + 2, count + kBlurRows - 1), g.cols, gaussian, kBlurRows, kBlurRows,
                          blurred + 2 * bc, count, bc);
        float* out = magnitudes + 2 * static_cast<std::ptrdiff_t>(mc);
        maximum = kernels.gradient_magnitude(blurred, bc, out, count, mc, maximum);
        each_step(first, count, magnitudes);
        std::copy(blurred + count * bc, blurred + (count + 2) * bc, blurred);
        std::copy(magnitudes + static_cast<std::ptrdiff_t>(count) * mc,
                  magnitudes + static_cast<std::ptrdiff_t>(count + 2) * mc, magnitudes);
    }
    return maximum;
}

struct Phase {
    std::string name;
    std::vector<double> wall, most, least;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ROWS COLS THREADS TARGET REPS\n", argv[0]);
        return 2;
    }
    const int rows = std::atoi(argv[1]), cols = std::atoi(argv[2]), threads = std::atoi(argv[3]);
    const std::string target_name = argv[4];
    const int reps = std::atoi(argv[5]);
    if (target_name != "best") {
        const simd::Target* chosen = nullptr;
        for (const simd::Target* t : simd::targets()) {
            if (target_name == t->name) chosen = t;
        }
        if (chosen == nullptr) {
            std::fprintf(stderr, "no target %s in this build\n", target_name.c_str());
            return 2;
        }
        simd::select_target(*chosen);  // throws where the processor lacks it
    }
    // A photograph-like image: smooth shading with noise and a few hard edges.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows) * cols);
    std::uint32_t state = 12345;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            state = state * 1664525u + 1013904223u;
            const int shade = (r * 7 + c * 3) / 64 % 200 + static_cast<int>(state >> 28);
            pixels[static_cast<std::size_t>(r) * cols + c] =
                static_cast<std::uint8_t>(((r / 97 + c / 131) % 3 == 0 ? 40 : 0) + shade);
        }
    }
    const float low = 20.0f, high = 40.0f;
    const thread_pool::ThreadPoolExecutor bands(threads, [] {});
    const tensor::Tensor<float> gaussian = edge_detection::gaussian_kernel();
    const BlurGradient g{pixels.data(), rows, cols};
    const int mr = g.magnitude_rows(), mc = g.magnitude_cols();
    const int step = edge_detection::scratch_rows(g.blurred_cols(), 8);
    const int band = bands.band_units(mr, mc, 8);

    std::vector<Phase> phases = {{"stored: blur+gradient writing magnitudes", {}, {}, {}},
                                 {"stored: suppression+classification+hysteresis", {}, {}, {}},
                                 {"stored: whole run", {}, {}, {}},
                                 {"two-pass prototype: pass 1 (maximum only)", {}, {}, {}},
                                 {"two-pass prototype: pass 2 (again, suppressed+classified)", {}, {}, {}},
                                 {"stored magnitudes: suppression+classification alone", {}, {}, {}}};
    std::vector<std::uint64_t> bits(static_cast<std::size_t>((mc + 63) / 64) * mr * 2);
    const int words = (mc + 63) / 64;
    // Times `run` (which runs its bands through the ThreadBusy it is given).
    const auto timed = [&](Phase& phase, const std::function<void(ThreadBusy&)>& run) {
        ThreadBusy busy;
        const auto start = std::chrono::steady_clock::now();
        run(busy);
        phase.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        const auto [most, least] = busy.most_least(threads);
        phase.most.push_back(most);
        phase.least.push_back(least);
    };
    // The suppression and classification of magnitude rows held `stride` floats apart.
    const auto suppress_classify = [&](const float* in, int first, int count, float factor, float* out) {
        const simd::Kernels& kernels = simd::active_kernels();
        if (count <= 0) return;
        kernels.suppress_scaled(in, count + 2, mc, factor, out);
        for (int k = 1; k <= count; ++k) {
            const int r = std::min(first + k - 1, mr - 1);
            kernels.classify(out + static_cast<std::ptrdiff_t>(k) * mc, mc, low, high,
                             bits.data() + static_cast<std::size_t>(r) * words,
                             bits.data() + static_cast<std::size_t>(mr + r) * words);
        }
    };
    for (int rep = 0; rep < reps; ++rep) {
        edge_detection::SobelMagnitude sobel;
        const auto whole = std::chrono::steady_clock::now();
        timed(phases[0], [&](ThreadBusy& busy) {
            // The engine's own pass; its busy time is the whole call's on each thread.
            busy.busy([&] { sobel = edge_detection::sobel_magnitude_of_blur(pixels.data(), rows, cols, bands); });
        });
        timed(phases[1], [&](ThreadBusy& busy) {
            busy.busy([&] {
                const auto map = edge_detection::edge_bytes_of_suppressed(sobel.magnitude, sobel.factor, low, high,
                                                                          bands);
            });
        });
        phases[2].wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - whole).count());
        phases[2].most.push_back(0);
        phases[2].least.push_back(0);
        float maximum = 0;
        timed(phases[3], [&](ThreadBusy& busy) {
            std::vector<float> maxima(static_cast<std::size_t>((mr + band - 1) / band));
            thread_pool::for_each_band(bands, mr, band, [&](int begin, int end) {
                busy.busy([&] {
                    maxima[static_cast<std::size_t>(begin / band)] =
                        blur_gradient_steps(g, gaussian.data(), begin, end, step, [](int, int, float*) {});
                });
            });
            maximum = *std::max_element(maxima.begin(), maxima.end());
        });
        const float factor = 255.0f / maximum;
        timed(phases[4], [&](ThreadBusy& busy) {
            thread_pool::for_each_band(bands, mr, band, [&](int begin, int end) {
                busy.busy([&] {
                    std::vector<float> out(static_cast<std::size_t>(step + 2) * mc);
                    blur_gradient_steps(g, gaussian.data(), begin, end, step, [&](int first, int count, float* m) {
                        suppress_classify(m, first, count, factor, out.data());
                    });
                });
            });
        });
        timed(phases[5], [&](ThreadBusy& busy) {
            thread_pool::for_each_band(bands, mr, band, [&](int begin, int end) {
                busy.busy([&] {
                    std::vector<float> out(static_cast<std::size_t>(step + 2) * mc);
                    for (int first = std::max(begin, 1); first < std::min(end, mr - 1); first += step) {
                        const int count = std::min({step, end - first, mr - 1 - first});
                        suppress_classify(sobel.magnitude.data() + static_cast<std::ptrdiff_t>(first - 1) * mc, first,
                                          count, sobel.factor, out.data());
                    }
                });
            });
        });
    }
    std::printf("{\"rows\": %d, \"cols\": %d, \"threads\": %d, \"target\": \"%s\", \"reps\": %d, \"phases\": [", rows,
                cols, threads, simd::active_target().name, reps);
    for (std::size_t p = 0; p < phases.size(); ++p) {
        std::printf("%s{\"phase\": \"%s\", \"ms\": %.2f, \"busiest_thread_ms\": %.2f, \"idlest_thread_ms\": %.2f}",
                    p ? ", " : "", phases[p].name.c_str(), median(phases[p].wall), median(phases[p].most),
                    median(phases[p].least));
    }
    std::printf("]}\n");
    return 0;
}
