#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "image_io/mat_conversion.hpp"
#include "tensor/tensor.hpp"

using image_io::mat2tensor;
using image_io::pixel_byte;
using image_io::tensor2mat;
using tensor::Tensor;

namespace {

std::string message_of(void (*call)()) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(PixelByte, TruncatesTowardZeroAndKeepsTheLowByte) {
    const struct {
        float value;
        int byte;
    } table[] = {
        {0.0f, 0},       {-0.0f, 0},       {0.99f, 0},      {200.9f, 200},   {255.0f, 255},
        {255.9f, 255},   {256.0f, 0},      {300.0f, 44},    {-0.5f, 0},      {-0.99f, 0},
        {-1.0f, 255},    {-1.5f, 255},     {-255.0f, 1},    {-256.0f, 0},    {-257.9f, 255},
        {65535.0f, 255}, {1e-45f, 0},
        // The 32-bit range ends: the largest floats inside it, its bounds and beyond.
        {2147483520.0f, 0x80},            // 2^31 - 128, the largest float below 2^31
        {-2147483520.0f, 0x80},           // 0x80000080
        {-2147483648.0f, 0},              // -2^31 itself fits
        {2147483648.0f, 0},               // 2^31 does not fit
        {-2147483904.0f, 0},              // the float below -2^31
        {4294967296.0f, 0},
        {1e30f, 0},
        {-1e30f, 0},
        {std::numeric_limits<float>::max(), 0},
        {std::numeric_limits<float>::lowest(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(static_cast<int>(pixel_byte(row.value)), row.byte) << "value " << row.value;
    }
}

TEST(Tensor2Mat, RowMajorPixelsOfARank2Tensor) {
    Tensor<float> t(2, 3);
    const float values[6] = {0.0f, 255.9f, 256.0f, 300.0f, -1.0f, std::nanf("")};
    for (int k = 0; k < 6; ++k) t.data()[k] = values[k];
    const cv::Mat mat = tensor2mat(t);
    ASSERT_EQ(mat.type(), CV_8UC1);
    ASSERT_EQ(mat.rows, 2);
    ASSERT_EQ(mat.cols, 3);
    const int expected[2][3] = {{0, 255, 0}, {44, 255, 0}};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_EQ(mat.at<unsigned char>(i, j), expected[i][j]);
    }
}

TEST(Tensor2Mat, RefusesEveryRankButTwo) {
    const int dims1[1] = {4};
    const int dims3[3] = {2, 2, 2};
    const Tensor<float> scalar, vec(1, dims1), cube(3, dims3);
    for (const Tensor<float>* t : {&scalar, &vec, &cube}) {
        try {
            tensor2mat(*t);
            ADD_FAILURE() << "rank " << t->rank() << " was converted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "tensor2mat: unsupported image format");
        }
    }
}

TEST(Mat2Tensor, CopiesBytesOfAPaddedMatrix) {
    // A region of a wider matrix: each row is followed by bytes that are not its own.
    cv::Mat wide(3, 8, CV_8UC1, cv::Scalar(7));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) wide.at<unsigned char>(i, j) = static_cast<unsigned char>(i * 60 + j * 20 + 5);
    }
    const cv::Mat view = wide(cv::Rect(0, 0, 4, 3));
    ASSERT_FALSE(view.isContinuous());
    const Tensor<float> t = mat2tensor(view);
    ASSERT_EQ(t.rank(), 2);
    EXPECT_EQ(t.dims()[0], 3);
    EXPECT_EQ(t.dims()[1], 4);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_EQ(t(i, j), static_cast<float>(i * 60 + j * 20 + 5));
    }
}

TEST(Mat2Tensor, EveryByteSurvivesTheRoundTrip) {
    cv::Mat mat(16, 16, CV_8UC1);
    for (int v = 0; v < 256; ++v) mat.at<unsigned char>(v / 16, v % 16) = static_cast<unsigned char>(v);
    const cv::Mat back = tensor2mat(mat2tensor(mat));
    EXPECT_EQ(cv::countNonZero(back != mat), 0);
}

TEST(Mat2Tensor, Errors) {
    EXPECT_EQ(message_of([] { mat2tensor(cv::Mat()); }), "mat2tensor: empty Mat");
    EXPECT_EQ(message_of([] { mat2tensor(cv::Mat(0, 5, CV_8UC1)); }), "mat2tensor: empty Mat");
    EXPECT_EQ(message_of([] { mat2tensor(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(1))); }),
              "mat2tensor: unsupported image format");
    EXPECT_EQ(message_of([] { mat2tensor(cv::Mat(2, 2, CV_16UC1, cv::Scalar(1))); }),
              "mat2tensor: unsupported image format");
    EXPECT_EQ(message_of([] { mat2tensor(cv::Mat(2, 2, CV_32FC1, cv::Scalar(1))); }),
              "mat2tensor: unsupported image format");
    EXPECT_EQ(message_of([] {
                  const int sizes[3] = {2, 2, 2};
                  mat2tensor(cv::Mat(3, sizes, CV_8UC1, cv::Scalar(1)));
              }),
              "mat2tensor: unsupported image format");
}
