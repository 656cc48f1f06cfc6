#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "edge_detection/conv.hpp"
#include "tensor/tensor.hpp"

using edge_detection::conv;
using tensor::Tensor;

namespace {

Tensor<float> filled(int rows, int cols, float first = 0.0f) {
    Tensor<float> t(rows, cols);
    for (int n = 0; n < t.length(); ++n) t.data()[n] = first + static_cast<float>(n);
    return t;
}

Tensor<float> shaped(int rank, const int* dims) {
    Tensor<float> t(rank, dims);
    for (int n = 0; n < t.length(); ++n) t.data()[n] = 1.0f;
    return t;
}

std::string conv_error(const Tensor<float>& image, const Tensor<float>& kernel) {
    try {
        conv(image, kernel);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Conv, AppliesTheKernelUnflippedInRowMajorOrder) {
    // image 0 1 2 / 3 4 5, kernel 1 10 / 100 1000: result(0, j) = sum of image * kernel.
    const Tensor<float> image = filled(2, 3);
    Tensor<float> kernel(2, 2);
    kernel(0, 0) = 1.0f;
    kernel(0, 1) = 10.0f;
    kernel(1, 0) = 100.0f;
    kernel(1, 1) = 1000.0f;
    const Tensor<float> result = conv(image, kernel);
    ASSERT_EQ(result.rank(), 2);
    EXPECT_EQ(result.dims()[0], 1);
    EXPECT_EQ(result.dims()[1], 2);
    EXPECT_EQ(result(0, 0), 0.0f + 10.0f + 300.0f + 4000.0f);
    EXPECT_EQ(result(0, 1), 1.0f + 20.0f + 400.0f + 5000.0f);
}

TEST(Conv, SumsInSinglePrecisionInKernelOrder) {
    // 2^24 + 1 + 1: each 1 is lost against 2^24 in single precision when added
    // one at a time, but a wider or reordered sum would keep them.
    Tensor<float> image(1, 3);
    image(0, 0) = 16777216.0f;
    image(0, 1) = 1.0f;
    image(0, 2) = 1.0f;
    Tensor<float> kernel(1, 3);
    for (int l = 0; l < 3; ++l) kernel(0, l) = 1.0f;
    EXPECT_EQ(conv(image, kernel)(0, 0), 16777216.0f);
}

struct FitCase {
    int image_rows, image_cols, kernel_rows, kernel_cols;
    int rows, cols;  // expected extents; -1 when the kernel does not fit
};

TEST(Conv, ResultExtentsOrFitError) {
    const FitCase cases[] = {
        {5, 5, 5, 5, 1, 1},    // kernel the size of the image
        {7, 9, 3, 3, 5, 7},
        {4, 9, 5, 5, 0, 5},    // one row short: an empty result
        {9, 4, 5, 5, 5, 0},    // one column short
        {4, 4, 5, 5, 0, 0},
        {3, 9, 5, 5, -1, -1},  // two rows short
        {9, 3, 5, 5, -1, -1},  // two columns short
        {3, 3, 5, 5, -1, -1},  // both short: would be a positive element count
        {1, 1, 5, 5, -1, -1},
        {0, 7, 3, 3, -1, -1},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image_rows << "x" << c.image_cols << " by "
                                        << c.kernel_rows << "x" << c.kernel_cols);
        const Tensor<float> image = filled(c.image_rows, c.image_cols);
        const Tensor<float> kernel = filled(c.kernel_rows, c.kernel_cols);
        if (c.rows < 0) {
            EXPECT_EQ(conv_error(image, kernel), "conv: kernel does not fit the image");
            continue;
        }
        const Tensor<float> result = conv(image, kernel);
        ASSERT_EQ(result.rank(), 2);
        EXPECT_EQ(result.dims()[0], c.rows);
        EXPECT_EQ(result.dims()[1], c.cols);
        EXPECT_EQ(result.length(), c.rows * c.cols);
    }
}

TEST(Conv, NegativeImageExtentsDoNotFit) {
    // The tensor class accepts two negative extents (their product is positive).
    const int dims[2] = {-3, -3};
    EXPECT_EQ(conv_error(shaped(2, dims), filled(3, 3)), "conv: kernel does not fit the image");
    const int wide[2] = {-3, -40000};
    EXPECT_EQ(conv_error(shaped(2, wide), filled(3, 3)), "conv: kernel does not fit the image");
}

TEST(Conv, RankIsCheckedBeforeFit) {
    const int one[1] = {2};
    const int three[3] = {2, 2, 2};
    const Tensor<float> big = filled(9, 9);
    const Tensor<float> small = filled(2, 2);
    EXPECT_EQ(conv_error(shaped(1, one), big), "conv: must have rank 2");
    EXPECT_EQ(conv_error(shaped(3, three), big), "conv: must have rank 2");
    EXPECT_EQ(conv_error(Tensor<float>(), big), "conv: must have rank 2");
    EXPECT_EQ(conv_error(small, shaped(1, one)), "conv: must have rank 2");
    EXPECT_EQ(conv_error(small, shaped(3, three)), "conv: must have rank 2");
}

TEST(Conv, RefusesAnEmptyKernel) {
    const int zero_rows[2] = {0, 3};
    const int negative[2] = {-1, -3};
    const Tensor<float> image = filled(5, 5);
    EXPECT_EQ(conv_error(image, Tensor<float>(2, zero_rows)), "conv: kernel must not be empty");
    EXPECT_EQ(conv_error(image, shaped(2, negative)), "conv: kernel must not be empty");
}
