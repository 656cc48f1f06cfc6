#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "image_io/show_tensor.hpp"
#include "image_io/tests/display_environment.hpp"
#include "tensor/tensor.hpp"

using image_io::show_tensor;
using image_io::testing::DisplayEnvironment;
using tensor::Tensor;

namespace {

// Calls show_tensor where no display can open, so it must throw before any window.
std::string refusal(Tensor<float> t, int delay_ms) {
    DisplayEnvironment no_display(nullptr, nullptr);
    try {
        show_tensor(std::move(t), "Sarnovix", delay_ms);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(returned)";
}

}  // namespace

TEST(ShowTensor, ChecksArgumentsThenTheDisplay) {
    const std::string no_display = "imshow: cannot open a display (is DISPLAY set?)";
    const std::string too_large = "imshow: image too large to show (more than 536870912 pixels)";
    EXPECT_EQ(refusal(Tensor<float>(2, 2), -1), "imshow: delay_ms must be >= 0");
    EXPECT_EQ(refusal(Tensor<float>(2, 2), 0), no_display);
    EXPECT_EQ(refusal(Tensor<float>(2, 2), 5), no_display);
    // Fresh element storage is left untouched, so these large tensors cost
    // address space only; they are moved in, not copied.
    EXPECT_EQ(refusal(Tensor<float>(1 << 14, (1 << 15) + 1), 0), too_large);
    EXPECT_EQ(refusal(Tensor<float>(1 << 14, 1 << 15), 0), no_display);
    EXPECT_EQ(refusal(Tensor<float>(1 << 14, (1 << 15) + 1), -1), "imshow: delay_ms must be >= 0");
    // Without a display even a tensor of the wrong rank never reaches OpenCV.
    const int dims1[1] = {4};
    EXPECT_EQ(refusal(Tensor<float>(1, dims1), 0), no_display);
}
