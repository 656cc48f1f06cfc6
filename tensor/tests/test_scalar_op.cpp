#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tensor/scalar_op.hpp"
#include "tensor/tensor.hpp"

using tensor::Tensor;

TEST(ScalarOp, DivAndMulElementwise) {
    Tensor<float> t(2, 3);
    for (int i = 0; i < 6; ++i) t.data()[i] = static_cast<float>(i) - 2.0f;
    const Tensor<float> halved = tensor::scalar_op(t, 2.0f, "div");
    const Tensor<float> tripled = tensor::scalar_op(t, 3.0f, "mul");
    ASSERT_EQ(halved.rank(), 2);
    EXPECT_EQ(halved.dims()[0], 2);
    EXPECT_EQ(halved.dims()[1], 3);
    EXPECT_NE(halved.data(), t.data());
    EXPECT_NE(halved.dims(), t.dims());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(halved.data()[i], t.data()[i] / 2.0f);
        EXPECT_EQ(tripled.data()[i], t.data()[i] * 3.0f);
    }
}

TEST(ScalarOp, SpecialValues) {
    Tensor<float> t(1, 3);
    t.data()[0] = 0.0f;
    t.data()[1] = 2.0f;
    t.data()[2] = -1.0f;
    const float inf = std::numeric_limits<float>::infinity();
    const Tensor<float> by_inf = tensor::scalar_op(t, inf, "mul");
    EXPECT_TRUE(std::isnan(by_inf.data()[0]));
    EXPECT_EQ(by_inf.data()[1], inf);
    EXPECT_EQ(by_inf.data()[2], -inf);
    const Tensor<float> by_zero = tensor::scalar_op(t, 0.0f, "div");
    EXPECT_TRUE(std::isnan(by_zero.data()[0]));
    EXPECT_EQ(by_zero.data()[1], inf);
    EXPECT_EQ(by_zero.data()[2], -inf);
}

TEST(ScalarOp, ScalarTensorAndUnknownName) {
    Tensor<float> s;
    s.data()[0] = 5.0f;
    const Tensor<float> r = tensor::scalar_op(s, 2.0f, "mul");
    EXPECT_EQ(r.rank(), 0);
    EXPECT_EQ(r.data()[0], 10.0f);
    EXPECT_THROW(tensor::scalar_op(s, 2.0f, "add"), std::runtime_error);
}
