#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tensor/tensor.hpp"

using tensor::Tensor;

TEST(ElementAddressing, RowMajorOffsets) {
    Tensor<float> t(2, 3);
    EXPECT_EQ(t.flat_index(0, 0), 0);
    EXPECT_EQ(t.flat_index(1, 0), 3);
    EXPECT_EQ(t.flat_index(1, 2), 5);
    t(1, 2) = 4.5f;
    EXPECT_EQ(t.data()[5], 4.5f);

    const int dims3[3] = {2, 3, 4};
    Tensor<float> cube(3, dims3);
    EXPECT_EQ(cube.flat_index(std::vector<int>{1, 2, 3}), 23);
    EXPECT_EQ(cube.flat_index(std::vector<int>{0, 0, 1}), 1);
    EXPECT_EQ(cube.flat_index(1, 2, 3), 23);

    const int dims1[1] = {5};
    Tensor<float> vec(1, dims1);
    for (int i = 0; i < 5; ++i) vec(i) = static_cast<float>(i);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vec.data()[i], static_cast<float>(i));
}

TEST(ElementAddressing, IndexCountMustMatchRank) {
    const int dims1[1] = {5};
    const int dims3[3] = {2, 2, 2};
    Tensor<float> vec(1, dims1), matrix(2, 3), cube(3, dims3);
    for (int i = 0; i < 6; ++i) matrix.data()[i] = 1.0f;

    const auto check = [](auto&& access) {
        try {
            access();
            ADD_FAILURE() << "access with a wrong index count did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: incorrect number of indexes");
        }
    };
    check([&] { vec(0, 0) = 2.0f; });
    check([&] { cube(0, 0) = 2.0f; });
    check([&] { matrix(0) = 2.0f; });
    check([&] { return matrix.flat_index(0, 0, 0); });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(matrix.data()[i], 1.0f);
}

TEST(ElementAddressing, ScalarAtOffsetZero) {
    Tensor<float> s;
    s() = 3.0f;
    EXPECT_EQ(s.flat_index(), 0);
    EXPECT_EQ(s.data()[0], 3.0f);
}
