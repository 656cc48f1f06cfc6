// Conversion between OpenCV 8-bit grayscale matrices and float tensors.
#pragma once

#include <opencv2/core.hpp>

#include "tensor/tensor.hpp"

namespace image_io {

// rows x cols tensor holding the bytes 0..255 as floats; only a two-dimensional
// CV_8UC1 matrix is accepted.
tensor::Tensor<float> mat2tensor(const cv::Mat& mat);

// Pixel byte for one tensor value: truncated toward zero to a 32-bit signed
// integer, low 8 bits kept. NaN, the infinities and values whose truncation
// does not fit in 32 bits give 0.
unsigned char pixel_byte(float value);

// CV_8UC1 matrix of a rank-2 tensor, pixel (i, j) = pixel_byte(t(i, j)).
cv::Mat tensor2mat(const tensor::Tensor<float>& t);

}  // namespace image_io
