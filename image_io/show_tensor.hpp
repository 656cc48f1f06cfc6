// Showing a tensor in an OpenCV window.
#pragma once

#include <string>

#include "tensor/tensor.hpp"

namespace image_io {

// Shows the rank-2 tensor t, converted by tensor2mat, in the window `title`
// (created if needed, never closed), then waits with cv::waitKey(delay_ms):
// delay_ms > 0 returns after that many milliseconds at the latest, 0 waits for
// a key. Throws std::runtime_error for a negative delay_ms and when no display
// can be opened, before any window exists; the window is created before the
// rank of t is checked.
void show_tensor(tensor::Tensor<float> t, std::string title, int delay_ms);

}  // namespace image_io
