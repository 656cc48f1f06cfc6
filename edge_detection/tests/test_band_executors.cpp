// The band executors: every unit runs once, a stop ends the work between bands,
// and the stages give the same bits however their bands are grouped, ordered
// and spread over threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "edge_detection/conv.hpp"
#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "thread_pool/band_executor.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "thread_pool/thread_pool_executor.hpp"
#include "tensor/interruption.hpp"
#include "tensor/tensor.hpp"

using thread_pool::BandExecutor;
using thread_pool::ThreadPoolExecutor;
using tensor::Tensor;

namespace {

struct Stop {};

// Bands of `pixels` pixels (rounded as each stage asks), run last band first.
class ReversedBands final : public BandExecutor {
public:
    explicit ReversedBands(std::int64_t pixels) : pixels_(pixels) {}
    void run(int count, int band, thread_pool::BandWork work) const override {
        for (int first = (count - 1) / band * band; first >= 0; first -= band) {
            work(first, std::min(count, first + band));
        }
    }
    void check() const override {}
    std::int64_t band_pixels(std::int64_t) const override { return pixels_; }

private:
    std::int64_t pixels_;
};

// Plain values, ties, and the special values that comparisons and maxima meet.
Tensor<float> random_image(std::mt19937& rng, int rows, int cols) {
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    Tensor<float> t(rows, cols);
    for (int n = 0; n < t.length(); ++n) {
        const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
        t.data()[n] = kind == 0   ? specials[std::uniform_int_distribution<int>(0, 4)(rng)]
                      : kind < 8  ? static_cast<float>(std::uniform_int_distribution<int>(0, 60)(rng))
                                  : std::uniform_real_distribution<float>(-20.0f, 300.0f)(rng);
    }
    return t;
}

::testing::AssertionResult same_bits(const Tensor<float>& actual, const Tensor<float>& expected) {
    if (actual.rank() != 2 || expected.rank() != 2 || actual.dims()[0] != expected.dims()[0] ||
        actual.dims()[1] != expected.dims()[1]) {
        return ::testing::AssertionFailure() << "shapes differ";
    }
    for (int n = 0; n < actual.length(); ++n) {
        if (std::memcmp(actual.data() + n, expected.data() + n, sizeof(float)) != 0) {
            return ::testing::AssertionFailure() << "element " << n << ": " << actual.data()[n] << " instead of "
                                                 << expected.data()[n];
        }
    }
    return ::testing::AssertionSuccess();
}

// Every stage through `bands`, compared with the same stage in one band per image.
void expect_stages_agree(const BandExecutor& bands, const Tensor<float>& image) {
    using namespace edge_detection;
    using thread_pool::calling_thread_executor;
    const Tensor<float> kernel = [] {
        Tensor<float> k(3, 4);
        for (int n = 0; n < k.length(); ++n) k.data()[n] = 0.25f * static_cast<float>(n) - 1.0f;
        return k;
    }();
    if (image.dims()[0] >= 3 && image.dims()[1] >= 4) {
        EXPECT_TRUE(same_bits(conv(image, kernel, bands), conv(image, kernel)));
    }
    if (first_failing_blur_pass(image, 2) == 0) {
        EXPECT_TRUE(same_bits(gaussian_blur(image, 2, bands, nullptr), gaussian_blur(image, 2, calling_thread_executor(), nullptr)));
    }
    if (image.dims()[0] >= 2 && image.dims()[1] >= 2) {
        EXPECT_TRUE(same_bits(sobel_operator(image, bands), sobel_operator(image)));
    }
    EXPECT_TRUE(same_bits(non_max_suppression(image, bands), non_max_suppression(image)));
    EXPECT_TRUE(same_bits(double_threshold(image, 20.0f, 40.0f, bands), double_threshold(image, 20.0f, 40.0f)));
    EXPECT_TRUE(same_bits(hysteresis(image, 20.0f, 40.0f, bands), hysteresis(image, 20.0f, 40.0f)));

    // The stages that make their input a few rows at a time, through `bands` and
    // in one band per image (several steps in a band), against the stages
    // whose images they skip.
    for (const BandExecutor* executor : {&bands, &calling_thread_executor()}) {
        if (image.dims()[0] >= 6 && image.dims()[1] >= 6) {
            const SobelMagnitude fused = sobel_magnitude_of_blur(image, *executor);
            const SobelMagnitude plain = sobel_magnitude(gaussian_blur(image, 1, calling_thread_executor(), nullptr));
            EXPECT_TRUE(same_bits(fused.magnitude, plain.magnitude));
            EXPECT_EQ(std::memcmp(&fused.factor, &plain.factor, sizeof(float)), 0) << fused.factor;
        }
        EXPECT_TRUE(same_bits(hysteresis_of_suppressed(image, 0.75f, 20.0f, 40.0f, *executor),
                              hysteresis(non_max_suppression_of_scaled(image, 0.75f), 20.0f, 40.0f)));
    }
}

// Hysteresis as first-in, first-out propagation from the strong pixels, one pixel at a time.
Tensor<float> reference_hysteresis(const Tensor<float>& image, float low, float high) {
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    std::vector<float> label(static_cast<std::size_t>(image.length()));
    std::vector<std::pair<int, int>> queue;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float x = image.data()[i * cols + j];
            label[static_cast<std::size_t>(i * cols + j)] = x >= high ? 255.0f : x >= low ? 50.0f : 0.0f;
            if (x >= high) queue.emplace_back(i, j);
        }
    }
    Tensor<float> out(rows, cols);
    std::fill_n(out.data(), out.length(), 0.0f);
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const auto [r, c] = queue[next];
        out.data()[r * cols + c] = 255.0f;
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                const int nr = r + dr;
                const int nc = c + dc;
                if ((dr == 0 && dc == 0) || nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
                float& l = label[static_cast<std::size_t>(nr * cols + nc)];
                if (l == 50.0f) {
                    l = 255.0f;
                    queue.emplace_back(nr, nc);
                }
            }
        }
    }
    return out;
}

// Weak pixels (30) along one winding path that crosses every band edge, many times
// when it winds along the columns, with a strong pixel (255) at its far end only.
Tensor<float> snake(int rows, int cols, bool along_columns) {
    Tensor<float> t(rows, cols);
    std::fill_n(t.data(), t.length(), 0.0f);
    const int lanes = along_columns ? cols : rows;
    const int length = along_columns ? rows : cols;
    for (int lane = 0; lane < lanes; lane += 2) {
        for (int k = 0; k < length; ++k) {
            (along_columns ? t.data()[k * cols + lane] : t.data()[lane * cols + k]) = 30.0f;
        }
        if (lane + 1 < lanes) {
            // The step to the next lane, at alternate ends.
            const int k = (lane / 2) % 2 == 0 ? length - 1 : 0;
            (along_columns ? t.data()[k * cols + lane + 1] : t.data()[(lane + 1) * cols + k]) = 30.0f;
        }
    }
    t.data()[t.length() - 1] = 255.0f;
    return t;
}

// Installs a tensor::check_interruption hook for the test's lifetime.
class InterruptionHook {
public:
    explicit InterruptionHook(tensor::InterruptionCheck check) { tensor::set_interruption_check(check); }
    ~InterruptionHook() { tensor::set_interruption_check(nullptr); }
};

std::atomic<int> checks_left{0};
void stop_when_counted_out() {
    if (checks_left.fetch_sub(1) <= 0) throw Stop{};
}

}  // namespace

TEST(BandExecutor, BandUnitsAreRoundedAndBounded) {
    const ReversedBands bands(1000);
    EXPECT_EQ(bands.band_units(100, 10), 100);       // 1000 pixels = 100 units, all of them
    EXPECT_EQ(bands.band_units(500, 10), 100);
    EXPECT_EQ(bands.band_units(500, 30, 8), 40);     // 33 units, up to a multiple of 8
    EXPECT_EQ(bands.band_units(500, 5000), 1);       // a unit larger than a band: one per band
    EXPECT_EQ(bands.band_units(3, 1, 8), 3);         // never more than there are
    EXPECT_EQ(bands.band_units(0, 7), 1);
    EXPECT_EQ(bands.band_units(10, 0), 10);
}

TEST(BandExecutor, EveryUnitRunsExactlyOnceOnEveryExecutor) {
    const ThreadPoolExecutor four(4, [] {});
    const ThreadPoolExecutor one(1, [] {});
    const std::vector<const BandExecutor*> executors = {&thread_pool::calling_thread_executor(), &four, &one};
    for (const BandExecutor* bands : executors) {
        for (const auto& [count, band] : std::vector<std::pair<int, int>>{{1, 1}, {7, 3}, {1000, 1}, {1000, 999}, {64, 64}}) {
            SCOPED_TRACE(std::to_string(count) + " by " + std::to_string(band));
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            thread_pool::for_each_band(*bands, count, band, [&](int begin, int end) {
                EXPECT_EQ(begin % band, 0);
                EXPECT_TRUE(end == begin + band || end == count);
                for (int u = begin; u < end; ++u) runs[static_cast<std::size_t>(u)].fetch_add(1);
            });
            for (int u = 0; u < count; ++u) EXPECT_EQ(runs[static_cast<std::size_t>(u)].load(), 1) << "unit " << u;
        }
    }
}

TEST(BandExecutor, BandsEndAtTheLastUnitForCountsUpToIntMax) {
    // The last band's start plus the band's length lies past INT_MAX.
    constexpr int count = std::numeric_limits<int>::max();
    constexpr int band = 1 << 18;
    const ThreadPoolExecutor four(4, [] {});
    for (const BandExecutor* bands : std::vector<const BandExecutor*>{&thread_pool::calling_thread_executor(), &four}) {
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;
        thread_pool::for_each_band(*bands, count, band, [&](int begin, int end) {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(begin, end);
        });
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), std::size_t{count / band + 1});
        int next = 0;
        for (const auto& [begin, end] : seen) {
            ASSERT_EQ(begin, next);
            ASSERT_EQ(end, std::min(count - begin, band) + begin);
            next = end;
        }
        EXPECT_EQ(next, count);
    }
}

TEST(BandExecutor, StagesOfEmptyImagesWithAnExtentNearIntMax) {
    // As unpickling makes them: no pixels, one extent as large as int goes.
    constexpr int big = std::numeric_limits<int>::max();
    const ThreadPoolExecutor three(3, [] {});
    const Tensor<float> point(1, 1);
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{big, 0}, {0, big}, {big - 100, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const Tensor<float> image(rows, cols);
        for (const BandExecutor* bands : std::vector<const BandExecutor*>{&thread_pool::calling_thread_executor(), &three}) {
            EXPECT_EQ(edge_detection::conv(image, point, *bands).dims()[0], rows);
            EXPECT_EQ(edge_detection::non_max_suppression(image, *bands).dims()[0], rows);
            EXPECT_EQ(edge_detection::double_threshold(image, 1.0f, 2.0f, *bands).dims()[0], rows);
            EXPECT_EQ(edge_detection::hysteresis(image, 1.0f, 2.0f, *bands).dims()[0], rows);
        }
    }
}

TEST(BandExecutor, StagesGiveTheSameBitsInAnyBandOrder) {
    std::mt19937 rng(11);
    const ReversedBands one_row(1);  // bands of one unit (8 rows where a stage rounds)
    const ReversedBands few_rows(150);
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{
             {1, 1}, {2, 2}, {3, 70}, {9, 9}, {17, 33}, {40, 63}, {41, 65}, {64, 1}, {37, 129}, {2100, 9}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const Tensor<float> image = random_image(rng, rows, cols);
        expect_stages_agree(one_row, image);
        expect_stages_agree(few_rows, image);
    }
}

TEST(BandExecutor, StagesGiveTheSameBitsOnEveryThreadCount) {
    std::mt19937 rng(12);
    // Large enough for many bands of the pool's smallest size, widths off the vector sizes.
    const Tensor<float> image = random_image(rng, 517, 301);
    for (const int threads : {1, 2, 3, 8, 16}) {
        SCOPED_TRACE(threads);
        const ThreadPoolExecutor pool(threads, [] {});
        expect_stages_agree(pool, image);
    }
}

TEST(BandExecutor, HysteresisReachesAcrossBandEdgesOnEveryExecutor) {
    std::mt19937 rng(14);
    std::vector<Tensor<float>> images;
    images.push_back(snake(300, 257, false));
    images.push_back(snake(300, 257, true));
    images.push_back(snake(129, 1000, true));
    // Mostly weak, a few strong: large components spanning many bands.
    Tensor<float> speckled(400, 333);
    for (int n = 0; n < speckled.length(); ++n) {
        const int kind = std::uniform_int_distribution<int>(0, 999)(rng);
        speckled.data()[n] = kind < 2 ? 255.0f : kind < 600 ? 30.0f : 0.0f;
    }
    images.push_back(std::move(speckled));
    const ReversedBands one_unit(1);
    const ThreadPoolExecutor one(1, [] {});
    const ThreadPoolExecutor three(3, [] {});
    const ThreadPoolExecutor sixteen(16, [] {});
    const std::vector<const BandExecutor*> executors = {&thread_pool::calling_thread_executor(), &one_unit, &one,
                                                    &three, &sixteen};
    for (std::size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE(k);
        const Tensor<float> expected = reference_hysteresis(images[k], 20.0f, 40.0f);
        for (const BandExecutor* bands : executors) {
            EXPECT_TRUE(same_bits(edge_detection::hysteresis(images[k], 20.0f, 40.0f, *bands), expected));
        }
    }
    // The winding paths are reached end to end only through every band edge.
    const Tensor<float> columns = edge_detection::hysteresis(images[1], 20.0f, 40.0f, one_unit);
    EXPECT_EQ(columns.data()[0], 255.0f);
}

TEST(BandExecutor, TheCallingThreadChecksBeforeEachBandAndStopsThere) {
    const InterruptionHook hook(&stop_when_counted_out);
    checks_left = 2;
    std::vector<int> started;
    EXPECT_THROW(thread_pool::for_each_band(thread_pool::calling_thread_executor(), 10, 2,
                                               [&](int begin, int) { started.push_back(begin); }),
                 Stop);
    EXPECT_EQ(started, (std::vector<int>{0, 2}));
}

TEST(BandExecutor, AStageStopsBetweenBandsAndLeavesItsInputAlone) {
    const InterruptionHook hook(&stop_when_counted_out);
    std::mt19937 rng(13);
    const Tensor<float> image = random_image(rng, 1200, 700);  // several bands per stage
    const Tensor<float> copy = image;
    for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE(allowed);
        checks_left = allowed;
        EXPECT_THROW(edge_detection::gaussian_blur(image, 1, thread_pool::calling_thread_executor(), nullptr), Stop);
        checks_left = allowed;
        EXPECT_THROW(edge_detection::sobel_operator(image), Stop);
        checks_left = allowed;
        EXPECT_THROW(edge_detection::non_max_suppression(image), Stop);
        checks_left = allowed;
        EXPECT_THROW(edge_detection::double_threshold(image, 1.0f, 2.0f), Stop);
        checks_left = allowed;
        EXPECT_THROW(edge_detection::hysteresis(image, 1.0f, 2.0f), Stop);
    }
    EXPECT_TRUE(same_bits(image, copy));
}

TEST(BandExecutor, HysteresisSearchChecksWhileItRuns) {
    // One strong corner reaches a whole field of weak pixels: a single long search.
    Tensor<float> field(1024, 1024);
    for (int n = 0; n < field.length(); ++n) field.data()[n] = 30.0f;
    field.data()[0] = 255.0f;
    int checks = 0;
    class CountingBands final : public BandExecutor {
    public:
        explicit CountingBands(int& checks) : checks_(checks) {}
        void run(int count, int band, thread_pool::BandWork work) const override {
            thread_pool::calling_thread_executor().run(count, band, work);
        }
        void check() const override { ++checks_; }

    private:
        int& checks_;
    } counting(checks);
    const Tensor<float> edges = edge_detection::hysteresis(field, 20.0f, 40.0f, counting);
    EXPECT_GE(checks, field.length() / thread_pool::kBandPixels);
    for (int n = 0; n < edges.length(); ++n) ASSERT_EQ(edges.data()[n], 255.0f) << n;
}

namespace {

// Waits until done() holds, or until `deadline` has passed (the test then fails
// on what it finds): a band stays under way until another thread has done
// something, however the threads are scheduled.
template <class Done>
void wait_until(const Done& done, std::chrono::steady_clock::time_point deadline) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Long enough for any machine, however loaded; reached only when the code under test is wrong.
std::chrono::steady_clock::time_point hang_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

}  // namespace

TEST(ThreadPoolExecutor, AThrowingCheckStopsTheBandsNotYetStarted) {
    const std::thread::id caller = std::this_thread::get_id();
    const auto deadline = hang_deadline();
    std::atomic<int> calls{0};
    std::atomic<int> ran{0};
    int when_stopped = 0;
    {
        const ThreadPoolExecutor pool(4, [&] {
            if (calls.fetch_add(1) >= 1) throw Stop{};
        });
        // The other threads stay in their first band until the run has stopped;
        // the calling thread runs bands of a millisecond until its check, made
        // every few milliseconds, throws.
        EXPECT_THROW(thread_pool::for_each_band(pool, 2000, 1, [&](int, int) {
                         ran.fetch_add(1);
                         if (std::this_thread::get_id() == caller) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         } else {
                             wait_until([] { return thread_pool::BandThreads::band_stopped_here(); }, deadline);
                         }
                     }),
                     Stop);
        when_stopped = ran.load();
        EXPECT_LT(when_stopped, 2000);
    }
    // The pool's threads are joined: whatever they would still have run has run.
    EXPECT_EQ(ran.load(), when_stopped);  // nothing runs once run() has thrown
}

TEST(ThreadPoolExecutor, ABandThatThrowsStopsTheRunAndThePoolStaysUsable) {
    const ThreadPoolExecutor pool(3, [] {});
    EXPECT_THROW(thread_pool::for_each_band(pool, 500, 1, [&](int begin, int) {
                     if (begin == 250) throw std::runtime_error("band failed");
                 }),
                 std::runtime_error);
    std::atomic<int> ran{0};
    thread_pool::for_each_band(pool, 500, 1, [&](int, int) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 500);
}

TEST(ThreadPoolExecutor, TheCheckRunsOnlyOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    const auto deadline = hang_deadline();
    std::atomic<int> elsewhere{0};
    std::atomic<int> calls{0};
    const ThreadPoolExecutor pool(4, [&] {
        calls.fetch_add(1);
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    });
    // One band for each of the four threads: the calling thread's ends once
    // every band has started, the others' once the calling thread has checked
    // three times. It checks at the start and at most once after its one band,
    // so the third check is one it makes while it waits for the others.
    std::atomic<int> started{0};
    thread_pool::for_each_band(pool, 4, 1, [&](int, int) {
        started.fetch_add(1);
        if (std::this_thread::get_id() == caller) {
            wait_until([&] { return started.load() == 4; }, deadline);
        } else {
            wait_until([&] { return calls.load() >= 3; }, deadline);
        }
    });
    EXPECT_EQ(started.load(), 4);
    EXPECT_GE(calls.load(), 3);  // while waiting, not only at the start
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ThreadPoolExecutor, KeptThreadsServeRunsOfFewerThreadsWithTheSameBits) {
    const thread_pool::BandThreads kept(8);
    std::mt19937 rng(15);
    const Tensor<float> image = random_image(rng, 400, 300);
    for (const int threads : {1, 3, 8, 20}) {
        SCOPED_TRACE(threads);
        const ThreadPoolExecutor pool(kept, threads, [] {});
        EXPECT_EQ(pool.threads(), std::min(threads, 8));
        std::mutex mutex;
        std::vector<std::thread::id> seen;
        thread_pool::for_each_band(pool, 400, 1, [&](int, int) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::lock_guard<std::mutex> lock(mutex);
            if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
                seen.push_back(std::this_thread::get_id());
            }
        });
        EXPECT_LE(static_cast<int>(seen.size()), pool.threads());
        expect_stages_agree(pool, image);
    }
}
