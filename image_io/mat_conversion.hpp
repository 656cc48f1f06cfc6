// Conversion between OpenCV 8-bit grayscale matrices and float tensors.
#pragma once

#include <opencv2/core.hpp>

#include "tensor/tensor.hpp"

namespace image_io {

// rows x cols tensor holding the bytes 0..255 as floats; only CV_8UC1 is accepted.
tensor::Tensor<float> mat2tensor(const cv::Mat& mat);

}  // namespace image_io
