// Every vector target gives the same bits as the plain one, for every stage, on
// random shapes (widths on both sides of the vector widths, tiny and empty
// images) and values strewn with infinities, NaNs of both signs, signed zeros
// and subnormals.
//
// This is the one place where NaN payloads are promised: every target keeps
// the same NaN, sign and payload, as the plain one (which NaN survives an
// operation is written down in simd/lanes_scalar.hpp). The Python reference
// checks compare the positions of NaNs only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "edge_detection/band_scratch.hpp"
#include "edge_detection/conv.hpp"
#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "simd/gradient_direction.hpp"
#include "simd/sobel_kernels.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "edge_detection/tests/cout_capture.hpp"
#include "simd/dispatch.hpp"
#include "simd/tests/target_selection.hpp"
#include "tensor/tensor.hpp"
#include "thread_pool/thread_pool_executor.hpp"

using tensor::Tensor;

namespace {

using sarnovix_testing::CoutCapture;
using sarnovix_testing::TargetSelection;

// The vector targets of this build that this processor runs.
std::vector<const simd::Target*> vector_targets() {
    // The list may be empty, when the build has no vector target or the processor runs none of
    // them. Callers that loop over it then compare nothing, and expect_all_paths_agree runs its
    // stage on the plain target alone.
    std::vector<const simd::Target*> found;
    for (const simd::Target* target : simd::targets()) {
        // The plain target is told apart by its address, not by its name. supported() has to be
        // asked here, because callers select every target of the list and run code on it.
        if (target != &simd::plain_target() && target->supported()) found.push_back(target);
    }
    return found;
}

float bits_to_float(std::uint32_t bits) {
    float value;
    // Copies the representation, where a cast would convert the number: 0x7FC00000 becomes a quiet
    // NaN and not 2143289344.0f.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Values of every kind: plain, small integers (ties), and special values.
float random_value(std::mt19937& rng) {
    // The NaNs are written as bits to fix their sign and payload: one positive, one negative, and
    // one whose payload 0x12345 shows which NaN came through an operation. All three are quiet;
    // signalling ones are added by the Sobel magnitude test. -1e-40f lies below the smallest
    // normal float, about 1.18e-38, so it is subnormal.
    static const float specials[] = {
        0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        bits_to_float(0x7FC00000u), bits_to_float(0xFFC00000u), bits_to_float(0x7FC12345u),
        1e30f, -1e-40f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
    // Of the ten kinds, 0 gives a special value, 1 to 3 a small integer and 4 to 9 a real number,
    // so about one value in ten is special and three in ten are integers.
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (kind == 0) return specials[std::uniform_int_distribution<std::size_t>(0, std::size(specials) - 1)(rng)];
    // Four possible values make equal neighbours frequent, and equal neighbours are what tells a >
    // from a >= in the suppression and threshold stages.
    if (kind <= 3) return static_cast<float>(std::uniform_int_distribution<int>(0, 3)(rng));
    return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
}

Tensor<float> random_image(std::mt19937& rng, int rows, int cols, bool specials = true) {
    Tensor<float> t(rows, cols);
    for (int n = 0; n < t.length(); ++n) {
        // Without specials the values stay between 0 and 255, as pixels do: no NaN, no infinity
        // and nothing negative enters the stage.
        t.data()[n] = specials ? random_value(rng)
                               : std::uniform_real_distribution<float>(0.0f, 255.0f)(rng);
    }
    return t;
}

// Same shape and the same bits in every element (NaN payloads and signs included).
::testing::AssertionResult same_bits(const Tensor<float>& actual, const Tensor<float>& expected) {
    // The shape has to be settled before the elements: the loop below is bounded by the length of
    // `actual` alone and reads `expected` at the same index.
    if (actual.rank() != expected.rank()) return ::testing::AssertionFailure() << "ranks differ";
    for (int k = 0; k < actual.rank(); ++k) {
        if (actual.dims()[k] != expected.dims()[k]) {
            return ::testing::AssertionFailure() << "dimension " << k << " differs";
        }
    }
    for (int n = 0; n < actual.length(); ++n) {
        std::uint32_t a;
        std::uint32_t e;
        // Compared as integers, because float equality would call a NaN different from itself and
        // would accept 0.0f (0x00000000) for -0.0f (0x80000000).
        std::memcpy(&a, actual.data() + n, sizeof a);
        std::memcpy(&e, expected.data() + n, sizeof e);
        if (a != e) {
            return ::testing::AssertionFailure() << "element " << n << ": 0x" << std::hex << a
                                                 << " instead of 0x" << e;
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs `stage` on the plain target and on every vector target and compares the results.
void expect_all_paths_agree(const std::function<Tensor<float>()>& stage) {
    // Declared outside the block so that the result outlives the plain selection. The stage is
    // called once per target and must compute the same thing each time, so callers draw their
    // random input before building the lambda, never inside it.
    Tensor<float> plain;
    {
        TargetSelection scalar(simd::plain_target());
        plain = stage();
    }
    for (const simd::Target* target : vector_targets()) {
        SCOPED_TRACE(target->name);
        // Made anew in each round and destroyed at its end, so two selections never overlap.
        TargetSelection selected(*target);
        // An EXPECT and not an ASSERT: after one target differs, the remaining ones are still
        // compared.
        EXPECT_TRUE(same_bits(stage(), plain));
    }
}

// Shapes around the vector widths (8 and 16 lanes, unrolled 2 and 4 times), tiny ones and empty ones.
std::vector<std::pair<int, int>> shapes(int min_rows, int min_cols) {
    std::vector<std::pair<int, int>> list;
    // Zero rows is the one way to an empty image here, as no width is zero. The minimums drop
    // shapes a stage is not tested on: shapes(4, 4) keeps the rows 4, 5, 6 and 9.
    for (int rows : {0, 1, 2, 3, 4, 5, 6, 9}) {
        // Widths such as 7, 8, 9 or 63, 64, 65 leave a vector loop one element short, exactly
        // full, or with one left over. Those around 64 and 128 do the same to the 64-pixel words
        // of hysteresis.
        for (int cols : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 20, 31, 33, 63, 64, 65, 67, 70, 127, 128, 129, 131, 134, 143, 150}) {
            if (rows >= min_rows && cols >= min_cols) list.emplace_back(rows, cols);
        }
    }
    return list;
}

// Kernels come from the same generator as images, so their weights can be NaN, infinite or signed
// zeros too.
Tensor<float> kernel_of(std::mt19937& rng, int rows, int cols) { return random_image(rng, rows, cols); }

}  // namespace

TEST(SimdPaths, ConvAgreesForEveryKernelSize) {
    std::mt19937 rng(1);
    // The sizes 2x4 and 7x3 are not square, so a height used in place of a width shows up in the
    // results.
    for (const auto& [kh, kw] : std::vector<std::pair<int, int>>{{5, 5}, {3, 3}, {1, 1}, {2, 4}, {7, 3}}) {
        const Tensor<float> kernel = kernel_of(rng, kh, kw);
        // Starts one row and one column below the kernel size. For the 5x5 kernel that includes a
        // 4x4 image, in which the kernel fits nowhere.
        for (const auto& [rows, cols] : shapes(kh - 1, kw - 1)) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " by " +
                         std::to_string(kh) + "x" + std::to_string(kw));
            const Tensor<float> image = random_image(rng, rows, cols);
            // Capturing by reference is enough, since the stage runs only during this call, while
            // image and kernel are alive.
            expect_all_paths_agree([&] { return edge_detection::conv(image, kernel); });
        }
    }
}

TEST(SimdPaths, GaussianBlurAgrees) {
    std::mt19937 rng(2);
    CoutCapture quiet;
    for (const auto& [rows, cols] : shapes(4, 4)) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const Tensor<float> image = random_image(rng, rows, cols);
        expect_all_paths_agree([&] { return edge_detection::gaussian_blur(image, 1); });
        // Four more rows and columns than the first image, so the smallest input of the second
        // blur is 8x8 where that of the first is 4x4.
        const Tensor<float> larger = random_image(rng, rows + 4, cols + 4);
        expect_all_paths_agree([&] { return edge_detection::gaussian_blur(larger, 2); });
    }
}

TEST(SimdPaths, SobelOperatorAgrees) {
    std::mt19937 rng(3);
    // With specials, a 3x3 window holds at least one of them about 61% of the time (1 - 0.9^9),
    // which exercises how NaNs and infinities spread. The second pass has finite pixels only, so
    // that the rounding of ordinary arithmetic is compared over whole images.
    for (const bool specials : {true, false}) {
        for (const auto& [rows, cols] : shapes(2, 2)) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
            const Tensor<float> image = random_image(rng, rows, cols, specials);
            expect_all_paths_agree([&] { return edge_detection::sobel_operator(image); });
        }
    }
}

// The magnitudes skip the multiplications by 1, -1, 2 and -2 of the Sobel
// kernels; on every path, they must keep the bits of sqrt(gx * gx + gy * gy)
// with gx and gy the plain correlations, signalling NaNs included.
TEST(SimdPaths, SobelMagnitudesHaveTheBitsOfThePlainCorrelations) {
    std::mt19937 rng(15);
    // Signalling NaNs have the top mantissa bit, 0x00400000, clear. Multiplying one by 1 returns
    // it with that bit set, so leaving out the multiplication could change the result; these
    // values make such a difference visible.
    const float signalling[] = {bits_to_float(0x7F800001u), bits_to_float(0xFFA00005u), bits_to_float(0x7FBFFFFFu)};
    Tensor<float> horizontal(3, 3);
    Tensor<float> vertical(3, 3);
    for (int n = 0; n < 9; ++n) {
        // The kernels as tensors let conv do every multiplication, including those that
        // sobel_magnitude leaves out.
        horizontal.data()[n] = simd::kSobelHorizontal[n];
        vertical.data()[n] = simd::kSobelVertical[n];
    }
    std::vector<const simd::Target*> targets = vector_targets();
    // The plain target takes part here because the expected values are computed afresh on each
    // target, not taken from a plain run.
    targets.push_back(&simd::plain_target());
    for (const auto& [rows, cols] : shapes(3, 3)) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        Tensor<float> image = random_image(rng, rows, cols);
        for (int n = 0; n < image.length(); ++n) {
            // About one pixel in sixteen is replaced, on top of the quiet NaNs random_image
            // already put in.
            if (std::uniform_int_distribution<int>(0, 15)(rng) == 0) {
                image.data()[n] = signalling[std::uniform_int_distribution<int>(0, 2)(rng)];
            }
        }
        for (const simd::Target* target : targets) {
            SCOPED_TRACE(target->name);
            TargetSelection selected(*target);
            const Tensor<float> gx = edge_detection::conv(image, horizontal);
            const Tensor<float> gy = edge_detection::conv(image, vertical);
            Tensor<float> expected(gx.dims()[0], gx.dims()[1]);
            for (int n = 0; n < gx.length(); ++n) {
                const float a = gx.data()[n] * gx.data()[n];
                const float b = gy.data()[n] * gy.data()[n];
                // Of two NaNs the left one survives the addition; sqrt keeps a NaN as it is.
                const float sum = std::isnan(a) ? a : std::isnan(b) ? b : a + b;
                // A sum of squares that is not NaN is zero, positive or infinite, so the square
                // root makes no new NaN.
                expected.data()[n] = std::isnan(sum) ? sum : std::sqrt(sum);
            }
            EXPECT_TRUE(same_bits(edge_detection::sobel_magnitude(image).magnitude, expected));
        }
    }
}

TEST(SimdPaths, NonMaxSuppressionAgrees) {
    std::mt19937 rng(4);
    // Starts at zero rows and one column, so empty images and images too small for a pixel to have
    // all its neighbours are included.
    for (const auto& [rows, cols] : shapes(0, 1)) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const Tensor<float> image = random_image(rng, rows, cols);
        expect_all_paths_agree([&] { return edge_detection::non_max_suppression(image); });
    }
}

TEST(SimdPaths, SuppressionOfScaledValuesGivesTheBitsOfSuppressingTheScaledTensor) {
    // Factors as sobel_magnitude makes them, infinite (a zero maximum) and
    // negative (every magnitude NaN) included, and a NaN one.
    std::mt19937 rng(14);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first factor is 34. The infinite one turns zeros into NaN and other finite values into
    // infinities; the NaN one leaves no number at all.
    for (const float factor : {255.0f / 7.5f, 0.5f, std::numeric_limits<float>::infinity(), -1.1874e-7f, nan}) {
        for (const auto& [rows, cols] : shapes(0, 1)) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " factor " + std::to_string(factor));
            const Tensor<float> image = random_image(rng, rows, cols);
            Tensor<float> expected;
            {
                TargetSelection scalar(simd::plain_target());
                Tensor<float> scaled = image;
                // Scales a copy in place, since the unscaled image is still needed for the
                // one-step call below.
                simd::active_kernels().scale(scaled.data(), scaled.length(), factor);
                expected = edge_detection::non_max_suppression(scaled);
                // Ties the one-step call to scaling followed by suppression on the plain target.
                // The call after this block ties every vector target to the plain one-step call,
                // so together they cover the two-step result on all paths.
                EXPECT_TRUE(same_bits(edge_detection::non_max_suppression_of_scaled(image, factor), expected));
            }
            expect_all_paths_agree([&] { return edge_detection::non_max_suppression_of_scaled(image, factor); });
        }
    }
}

TEST(SimdPaths, DoubleThresholdAgrees) {
    std::mt19937 rng(5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The pairs include a low threshold above the high one, two equal ones, and a NaN on either
    // side, against which every ordered comparison is false. With 0 and 0, a pixel of -0.0f still
    // counts as reaching the threshold.
    for (const auto& thresholds : std::vector<std::pair<float, float>>{
             {1.0f, 2.0f}, {-100.0f, 100.0f}, {100.0f, -100.0f}, {0.0f, 0.0f}, {nan, 2.0f}, {1.0f, nan}}) {
        const float low = thresholds.first;
        const float high = thresholds.second;
        for (const auto& [rows, cols] : shapes(0, 1)) {
            const Tensor<float> image = random_image(rng, rows, cols);
            expect_all_paths_agree([&] { return edge_detection::double_threshold(image, low, high); });
        }
    }
}

namespace {

// Hysteresis exactly as described: labels, a first-in first-out queue seeded
// with the strong pixels in storage order, the neighbours in their fixed order.
Tensor<float> plain_hysteresis(const Tensor<float>& image, float low, float high) {
    const int rows = image.dims()[0];
    const int cols = image.dims()[1];
    // A label is 0 for neither, 50 for weak and not yet reached, 255 for strong or reached. A
    // pixel enters the queue exactly when its label becomes 255, so at most once, and the loop
    // below ends.
    std::vector<float> label(static_cast<std::size_t>(rows) * cols, 0.0f);
    std::deque<std::pair<int, int>> queue;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float x = image.data()[i * cols + j];
            float& l = label[static_cast<std::size_t>(i) * cols + j];
            // The high threshold is tested first, so a pixel reaching both is strong. A NaN fails
            // both tests and keeps label 0. With thresholds 50 and 100, 200 is queued, 60 becomes
            // weak and NaN is dropped.
            if (x >= high) {
                l = 255.0f;
                queue.emplace_back(i, j);
            } else if (x >= low) {
                l = 50.0f;
            }
        }
    }
    Tensor<float> out(rows, cols);
    // Pixels are set to 255 only when they leave the queue, so a weak pixel that no chain links to
    // a strong one stays 0.
    for (int n = 0; n < out.length(); ++n) out.data()[n] = 0.0f;
    const int dr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    const int dc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    while (!queue.empty()) {
        const auto [r, c] = queue.front();
        queue.pop_front();
        out.data()[r * cols + c] = 255.0f;
        for (int n = 0; n < 8; ++n) {
            const int nr = r + dr[n];
            const int nc = c + dc[n];
            // Must come before the label is read: a column of -1 would otherwise index the last
            // pixel of the row above.
            if (nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
            float& l = label[static_cast<std::size_t>(nr) * cols + nc];
            if (l == 50.0f) {
                // Relabelled before it is queued, so that another neighbour finds 255 and does not
                // queue it again.
                l = 255.0f;
                queue.emplace_back(nr, nc);
            }
        }
    }
    return out;
}

// Mostly weak pixels with a few strong ones, so that long chains cross rows and
// the 64-pixel words of the bit sets; with `weak_percent` near 100, single runs
// of weak pixels span several words.
Tensor<float> chain_image(std::mt19937& rng, int rows, int cols, int weak_percent = 57) {
    Tensor<float> t(rows, cols);
    std::uniform_int_distribution<int> kind(0, 99);
    for (int n = 0; n < t.length(); ++n) {
        // With 57, k from 0 to 2 is strong, 3 to 59 weak, 60 and 61 NaN, and the other 38 values
        // zero. With 95, weak runs up to 97 and NaN takes 98 and 99, so no zeros remain and NaNs
        // alone break the runs.
        const int k = kind(rng);
        t.data()[n] = k < 3 ? 200.0f : k < 3 + weak_percent ? 60.0f : k < 5 + weak_percent ? std::nanf("") : 0.0f;
    }
    return t;
}

}  // namespace

TEST(SimdPaths, HysterisisAgreesAndMatchesTheQueueAlgorithm) {
    std::mt19937 rng(6);
    std::vector<std::pair<int, int>> list = shapes(0, 1);
    // 1x200 and 200x1 leave neighbours along one axis only. In 64-pixel words, 130 columns fill
    // two and put 2 pixels in a third, 127 stop one short of two, 192 fill exactly three and 1000
    // need sixteen.
    for (const auto& extra : std::vector<std::pair<int, int>>{{1, 200}, {200, 1}, {3, 130}, {40, 127}, {17, 192}, {5, 1000}}) {
        list.push_back(extra);
    }
    for (const auto& [rows, cols] : list) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        // 0 selects random_image in place of a chain image, which brings in infinities, negative
        // values and signed zeros.
        for (const int weak_percent : {57, 95, 0}) {
            const bool chains = weak_percent > 0;
            const Tensor<float> image =
                chains ? chain_image(rng, rows, cols, weak_percent) : random_image(rng, rows, cols);
            // Chain images hold 60 as weak and 200 as strong, so 50 and 100 separate them. For
            // random images, 0.5 and 2.5 make the small integers 1 and 2 weak and 3 strong.
            const float low = chains ? 50.0f : 0.5f;
            const float high = chains ? 100.0f : 2.5f;
            {
                TargetSelection scalar(simd::plain_target());
                // Checks the plain target against the queue; the call after the block then carries
                // that result over to the vector targets.
                EXPECT_TRUE(same_bits(edge_detection::hysteresis(image, low, high),
                                      plain_hysteresis(image, low, high)));
            }
            expect_all_paths_agree([&] { return edge_detection::hysteresis(image, low, high); });
        }
    }
}

namespace {

// The direction codes as floats, so that the comparisons above apply to them.
Tensor<float> codes_as_floats(const Tensor<std::uint8_t>& codes) {
    Tensor<float> t(codes.dims()[0], codes.dims()[1]);
    // Every 8-bit value is exact as a float, so equal bits mean equal codes.
    for (int n = 0; n < codes.length(); ++n) t.data()[n] = codes.data()[n];
    return t;
}

// The direction code of (gx, gy), one float at a time as the rule says.
std::uint8_t plain_direction(float gx, float gy) {
    const float ax = std::fabs(gx);
    const float ay = std::fabs(gy);
    const float ax22 = ax * simd::kTan22;
    const float ax67 = ax * simd::kTan67;
    // Both comparisons are strict, so equality falls through to the diagonals, and so does a NaN
    // in either input. A zero gradient also gets there and ends as kAlongMainDiagonal.
    if (ax22 > ay) return simd::kAlongRow;
    if (ay > ax67) return simd::kAlongColumn;
    // Flipping gy where gx is negative gives opposite gradients the same code: (3, -3) and (-3, 3)
    // both reach -3 and so kAlongAntiDiagonal.
    const float signed_gy = gx >= 0.0f ? gy : 0.0f - gy;
    return signed_gy >= 0.0f ? simd::kAlongMainDiagonal : simd::kAlongAntiDiagonal;
}

// The thin suppression of the values x = magnitude * factor, one pixel at a
// time: on the line of the code, x - kThinTie > the neighbour met first in
// storage order and x + kThinTie >= the other.
Tensor<float> plain_thinning(const Tensor<float>& magnitude, const Tensor<std::uint8_t>& codes, float factor) {
    const int rows = magnitude.dims()[0];
    const int cols = magnitude.dims()[1];
    Tensor<float> out(rows, cols);
    // Scales on each read, so the magnitudes stay as they were passed and no scaled tensor is
    // built.
    auto x = [&](int i, int j) { return magnitude.data()[i * cols + j] * factor; };
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            float kept = 0.0f;
            // Border pixels stay 0, and the test keeps the neighbour reads inside the image. With
            // fewer than three rows or columns every pixel is on the border and the result is all
            // zeros.
            if (i > 0 && j > 0 && i < rows - 1 && j < cols - 1) {
                int di = 0, dj = 0;  // the neighbour met first is (i - di, j - dj)
                switch (codes.data()[i * cols + j]) {
                    case simd::kAlongRow: di = 0, dj = 1; break;
                    case simd::kAlongMainDiagonal: di = 1, dj = 1; break;
                    case simd::kAlongColumn: di = 1, dj = 0; break;
                    // Takes the remaining code, the anti-diagonal: the neighbour met first is
                    // above on the right, (i - 1, j + 1), and the other below on the left.
                    default: di = 1, dj = -1; break;
                }
                const float v = x(i, j);
                // The unequal tests keep one pixel of a tied pair. For 4, 10, 10, 4 along the line
                // and a kThinTie from 0 to below 6, the first 10 passes both, while the second
                // fails because 10 - kThinTie is not above 10. A NaN in any of the three makes a
                // test false and leaves 0.
                if (v - simd::kThinTie > x(i - di, j - dj) && v + simd::kThinTie >= x(i + di, j + dj)) kept = v;
            }
            out.data()[i * cols + j] = kept;
        }
    }
    return out;
}

}  // namespace

TEST(SimdPaths, GradientDirectionsAgreeAndFollowTheRule) {
    std::mt19937 rng(16);
    Tensor<float> horizontal(3, 3);
    Tensor<float> vertical(3, 3);
    for (int n = 0; n < 9; ++n) {
        horizontal.data()[n] = simd::kSobelHorizontal[n];
        vertical.data()[n] = simd::kSobelVertical[n];
    }
    const auto with_direction = edge_detection::Gradient::with_direction;
    for (const bool specials : {true, false}) {
        for (const auto& [rows, cols] : shapes(3, 3)) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
            const Tensor<float> image = random_image(rng, rows, cols, specials);
            Tensor<std::uint8_t> expected;
            {
                // The expected codes come from plain correlations and the scalar rule, so the
                // plain target is checked against them as well as the vector ones.
                TargetSelection scalar(simd::plain_target());
                const Tensor<float> gx = edge_detection::conv(image, horizontal);
                const Tensor<float> gy = edge_detection::conv(image, vertical);
                expected = Tensor<std::uint8_t>(gx.dims()[0], gx.dims()[1]);
                for (int n = 0; n < gx.length(); ++n) expected.data()[n] = plain_direction(gx.data()[n], gy.data()[n]);
            }
            std::vector<const simd::Target*> targets = vector_targets();
            targets.push_back(&simd::plain_target());
            for (const simd::Target* target : targets) {
                SCOPED_TRACE(target->name);
                TargetSelection selected(*target);
                const edge_detection::SobelMagnitude both =
                    edge_detection::sobel_magnitude(image, thread_pool::calling_thread_executor(), with_direction);
                EXPECT_TRUE(same_bits(codes_as_floats(both.direction), codes_as_floats(expected)));
                // The directions change nothing of the magnitudes or their maximum.
                const edge_detection::SobelMagnitude alone = edge_detection::sobel_magnitude(image);
                EXPECT_TRUE(same_bits(both.magnitude, alone.magnitude));
                // Compared as bytes because the factor can be NaN, which EXPECT_EQ on floats would
                // report as unequal to itself.
                EXPECT_EQ(std::memcmp(&both.factor, &alone.factor, sizeof(float)), 0);
            }
        }
    }
}

TEST(SimdPaths, FusedBlurGradientDirectionsAgreeWithTheUnfusedOnes) {
    std::mt19937 rng(17);
    CoutCapture quiet;
    const auto with_direction = edge_detection::Gradient::with_direction;
    // The blur takes 4 rows and columns and the Sobel kernels 2 more, so 6x6 is the size at which
    // no direction is left.
    for (const auto& [rows, cols] : shapes(6, 6)) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const Tensor<float> image = random_image(rng, rows, cols, false);
        // One lambda serves both checks: against the separate stages on the plain target, and
        // between the targets.
        const auto fused = [&] {
            return codes_as_floats(
                edge_detection::sobel_magnitude_of_blur(image, thread_pool::calling_thread_executor(), with_direction)
                    .direction);
        };
        {
            TargetSelection scalar(simd::plain_target());
            const Tensor<float> blurred = edge_detection::gaussian_blur(image, 1);
            EXPECT_TRUE(same_bits(fused(), codes_as_floats(edge_detection::sobel_magnitude(
                                               blurred, thread_pool::calling_thread_executor(), with_direction)
                                                               .direction)));
        }
        expect_all_paths_agree(fused);
    }
}

TEST(SimdPaths, ThinSuppressionAgreesAndFollowsTheRule) {
    std::mt19937 rng(18);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float factor : {255.0f / 7.5f, 1.0f, std::numeric_limits<float>::infinity(), nan}) {
        for (const auto& [rows, cols] : shapes(0, 1)) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " factor " + std::to_string(factor));
            const Tensor<float> magnitude = random_image(rng, rows, cols);
            Tensor<std::uint8_t> codes(rows, cols);
            for (int n = 0; n < codes.length(); ++n) {
                // The codes are drawn independently of the magnitudes, so each of the four
                // directions meets ties, NaNs and infinities that real gradients might not pair
                // with it.
                codes.data()[n] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
            }
            {
                TargetSelection scalar(simd::plain_target());
                EXPECT_TRUE(same_bits(edge_detection::thin_suppression_of_scaled(magnitude, codes, factor),
                                      plain_thinning(magnitude, codes, factor)));
            }
            expect_all_paths_agree([&] { return edge_detection::thin_suppression_of_scaled(magnitude, codes, factor); });
        }
    }
}

TEST(SimdPaths, HysteresisOfThinnedGivesTheBitsOfHysteresisOfTheThinnedTensor) {
    std::mt19937 rng(19);
    std::vector<std::pair<int, int>> list = shapes(1, 1);
    list.push_back({40, 127});
    list.push_back({5, 1000});
    for (const auto& [rows, cols] : list) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        // Two more rows and columns than listed, because the Sobel kernels take them away: the
        // magnitudes are then exactly rows by cols, such as 40x127 from a 42x129 image.
        const Tensor<float> image = random_image(rng, rows + 2, cols + 2, false);
        const edge_detection::SobelMagnitude sobel = edge_detection::sobel_magnitude(
            image, thread_pool::calling_thread_executor(), edge_detection::Gradient::with_direction);
        const float low = 60.0f, high = 120.0f;
        {
            TargetSelection scalar(simd::plain_target());
            const Tensor<float> thinned = edge_detection::thin_suppression_of_scaled(sobel.magnitude, sobel.direction,
                                                                                     sobel.factor);
            // hysteresis_of_thinned gets the unscaled magnitudes with the factor, whereas
            // hysteresis gets values already scaled and thinned, so the same thresholds apply to
            // both.
            EXPECT_TRUE(same_bits(
                edge_detection::hysteresis_of_thinned(sobel.magnitude, sobel.direction, sobel.factor, low, high),
                edge_detection::hysteresis(thinned, low, high)));
        }
        expect_all_paths_agree([&] {
            return edge_detection::hysteresis_of_thinned(sobel.magnitude, sobel.direction, sobel.factor, low, high);
        });
    }
}

// Wider than the widest rows the fused stages work on whole: they go through
// such an image in tiles of columns, which must change no bit of the
// magnitudes, directions, maximum or edge maps, on any path or thread count.
TEST(SimdPaths, ImagesWiderThanAScratchTileGiveTheBitsOfTheUnfusedStages) {
    std::mt19937 rng(20);
    CoutCapture quiet;
    const int rows = 15, cols = 2 * edge_detection::kScratchTileCols + 83;  // magnitudes: 2 tiles and 77 columns
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows) * cols);
    for (std::uint8_t& p : pixels) p = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
    // The same pixels as floats, so that the byte overload and the tensor overload can be held to
    // one reference.
    Tensor<float> of_bytes(rows, cols);
    std::copy(pixels.begin(), pixels.end(), of_bytes.data());
    const Tensor<float> specials = random_image(rng, rows, cols);
    const auto with_direction = edge_detection::Gradient::with_direction;
    const float low = 20.0f, high = 40.0f;
    const thread_pool::ThreadPoolExecutor four(4, [] {});
    // The casts give both list elements one pointer type, without which the type of the braced
    // list could not be deduced.
    for (const thread_pool::BandExecutor* bands : {&thread_pool::calling_thread_executor(),
                                                   static_cast<const thread_pool::BandExecutor*>(&four)}) {
        for (const Tensor<float>* image : {static_cast<const Tensor<float>*>(&of_bytes), &specials}) {
            SCOPED_TRACE(std::string(image == &of_bytes ? "bytes" : "specials") +
                         (bands == &four ? " on 4 threads" : " on the calling thread"));
            // The references are built in lambdas called on the spot: the plain selection ends
            // with each lambda, before any other target is selected, and the result can be const.
            const edge_detection::SobelMagnitude sobel = [&] {
                TargetSelection scalar(simd::plain_target());
                return edge_detection::sobel_magnitude(edge_detection::gaussian_blur(*image, 1), *bands, with_direction);
            }();
            const Tensor<float> suppressed = [&] {
                TargetSelection scalar(simd::plain_target());
                return edge_detection::hysteresis(
                    edge_detection::non_max_suppression_of_scaled(sobel.magnitude, sobel.factor), low, high);
            }();
            const Tensor<float> thinned = [&] {
                TargetSelection scalar(simd::plain_target());
                return edge_detection::hysteresis(
                    edge_detection::thin_suppression_of_scaled(sobel.magnitude, sobel.direction, sobel.factor), low,
                    high);
            }();
            std::vector<const simd::Target*> targets = vector_targets();
            targets.push_back(&simd::plain_target());
            for (const simd::Target* target : targets) {
                SCOPED_TRACE(target->name);
                TargetSelection selected(*target);
                std::vector<edge_detection::SobelMagnitude> fused;
                fused.push_back(edge_detection::sobel_magnitude_of_blur(*image, *bands, with_direction));
                // Only this image has a byte form; the specials include values no byte can hold.
                if (image == &of_bytes) {
                    fused.push_back(
                        edge_detection::sobel_magnitude_of_blur(pixels.data(), rows, cols, *bands, with_direction));
                }
                for (const edge_detection::SobelMagnitude& m : fused) {
                    EXPECT_TRUE(same_bits(m.magnitude, sobel.magnitude));
                    EXPECT_TRUE(same_bits(codes_as_floats(m.direction), codes_as_floats(sobel.direction)));
                    EXPECT_EQ(std::memcmp(&m.factor, &sobel.factor, sizeof(float)), 0);
                }
                // The edge stages start from the plain reference magnitudes and not from `fused`,
                // so a difference in the magnitudes does not also show up as one here.
                EXPECT_TRUE(same_bits(
                    edge_detection::hysteresis_of_suppressed(sobel.magnitude, sobel.factor, low, high, *bands),
                    suppressed));
                EXPECT_TRUE(same_bits(edge_detection::hysteresis_of_thinned(sobel.magnitude, sobel.direction,
                                                                            sobel.factor, low, high, *bands),
                                      thinned));
                const Tensor<std::uint8_t> bytes =
                    edge_detection::edge_bytes_of_thinned(sobel.magnitude, sobel.direction, sobel.factor, low, high,
                                                          *bands);
                // same_bits takes floats, so the byte edge map is widened, which is exact, and
                // held to the same reference as the float edge map.
                Tensor<float> widened(bytes.dims()[0], bytes.dims()[1]);
                std::copy(bytes.data(), bytes.data() + bytes.length(), widened.data());
                EXPECT_TRUE(same_bits(widened, thinned));
            }
        }
    }
}
