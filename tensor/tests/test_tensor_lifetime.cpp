#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "tensor/repr.hpp"
#include "tensor/tensor.hpp"

using tensor::Tensor;

namespace {

void expect_runtime_error(auto&& make, const char* message) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

Tensor<float> iota_2x3() {
    Tensor<float> t(2, 3);
    for (int i = 0; i < 6; ++i) t.data()[i] = static_cast<float>(i + 1);
    return t;
}

}  // namespace

TEST(TensorLifetime, DefaultIsScalar) {
    Tensor<float> t;
    EXPECT_EQ(t.rank(), 0);
    EXPECT_EQ(t.length(), 1);
    EXPECT_EQ(t.dims(), nullptr);
    EXPECT_NE(t.data(), nullptr);
}

TEST(TensorLifetime, RankZeroIgnoresDims) {
    const int some[1] = {7};
    for (const int* dims : {static_cast<const int*>(nullptr), some}) {
        Tensor<float> t(0, dims);
        EXPECT_EQ(t.rank(), 0);
        EXPECT_EQ(t.dims(), nullptr);
        EXPECT_EQ(t.length(), 1);
    }
}

TEST(TensorLifetime, ConstructorGuards) {
    // The rank check wins even when dims is null.
    expect_runtime_error([] { Tensor<float>(-1, nullptr); }, "Error: Null tensor, rank is invalid!");
    expect_runtime_error([] { Tensor<float>(2, nullptr); }, "Error: Null tensor, dims is invalid!");
}

TEST(TensorLifetime, RankAndDimsKeepsItsOwnCopy) {
    int dims[3] = {2, 3, 4};
    Tensor<float> t(3, dims);
    dims[0] = 99;
    EXPECT_EQ(t.rank(), 3);
    EXPECT_EQ(t.length(), 24);
    EXPECT_EQ(t.dims()[0], 2);
    EXPECT_EQ(t.dims()[1], 3);
    EXPECT_EQ(t.dims()[2], 4);
}

TEST(TensorLifetime, TwoDimensionConstructor) {
    Tensor<float> t(2, 3);
    EXPECT_EQ(t.rank(), 2);
    EXPECT_EQ(t.dims()[0], 2);
    EXPECT_EQ(t.dims()[1], 3);
    EXPECT_EQ(t.length(), 6);

    Tensor<float> empty(0, 5);
    EXPECT_EQ(empty.rank(), 2);
    EXPECT_EQ(empty.dims()[0], 0);
    EXPECT_EQ(empty.length(), 0);

    Tensor<float> both_negative(-2, -3);  // accepted natively: the product is positive
    EXPECT_EQ(both_negative.length(), 6);
}

TEST(TensorLifetime, ElementCountBeyond32BitsIsRefused) {
    // Wrapped product negative, wrapped product small but true count too large,
    // and a true count just above the limit.
    const int cases[][2] = {{65536, 32768}, {65536, 65537}, {46341, 46341}, {-1, 5}, {-65536, -65537}};
    for (const auto& c : cases) {
        EXPECT_THROW(Tensor<float>(c[0], c[1]), std::bad_array_new_length) << c[0] << " x " << c[1];
        EXPECT_THROW(Tensor<float>(2, c), std::bad_array_new_length) << c[0] << " x " << c[1];
    }
    const int with_zero[3] = {65536, 65536, 0};
    EXPECT_EQ(Tensor<float>(3, with_zero).length(), 0);
    EXPECT_EQ(Tensor<float>(46340, 46340).length(), 46340 * 46340);
}

TEST(TensorLifetime, CopyIsDeep) {
    Tensor<float> source = iota_2x3();
    Tensor<float> copy(source);
    EXPECT_EQ(copy.rank(), 2);
    EXPECT_NE(copy.dims(), source.dims());
    EXPECT_NE(copy.data(), source.data());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(copy.data()[i], source.data()[i]);
    copy(1, 2) = -1.0f;
    EXPECT_EQ(source(1, 2), 6.0f);
}

TEST(TensorLifetime, CopyOfScalarAndOfEmptied) {
    Tensor<float> scalar;
    scalar.data()[0] = 7.5f;
    Tensor<float> copy(scalar);
    EXPECT_EQ(copy.rank(), 0);
    EXPECT_EQ(copy.dims(), nullptr);
    EXPECT_EQ(copy.data()[0], 7.5f);

    Tensor<float> moved(std::move(scalar));
    Tensor<float> copy_of_emptied(scalar);  // NOLINT: deliberately copies a moved-from tensor
    EXPECT_EQ(tensor::repr(copy_of_emptied), "tensor(null)");
}

TEST(TensorLifetime, MoveConstructionEmptiesTheSource) {
    Tensor<float> source = iota_2x3();
    const float* storage = source.data();
    Tensor<float> target(std::move(source));
    EXPECT_EQ(source.rank(), -1);
    EXPECT_EQ(source.length(), 1);
    EXPECT_EQ(source.dims(), nullptr);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(tensor::repr(source), "tensor(null)");
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(target(1, 2), 6.0f);
}

TEST(TensorLifetime, MoveAssignment) {
    Tensor<float> target(4, 4);
    Tensor<float> source = iota_2x3();
    target = std::move(source);
    EXPECT_EQ(target.dims()[0], 2);
    EXPECT_EQ(target.dims()[1], 3);
    EXPECT_EQ(target(0, 1), 2.0f);
    EXPECT_EQ(source.rank(), -1);

    Tensor<float>& alias = target;
    target = std::move(alias);  // self-move keeps the tensor
    EXPECT_EQ(target.rank(), 2);
    EXPECT_EQ(target(1, 0), 4.0f);

    source = iota_2x3();  // an emptied tensor can be assigned to
    EXPECT_EQ(source.length(), 6);
}

TEST(TensorLifetime, CopyAssignmentIsDeep) {
    Tensor<float> source = iota_2x3();
    Tensor<float> target;
    target = source;
    EXPECT_NE(target.data(), source.data());
    EXPECT_EQ(target(1, 1), 5.0f);
    target(1, 1) = 0.0f;
    EXPECT_EQ(source(1, 1), 5.0f);
}
