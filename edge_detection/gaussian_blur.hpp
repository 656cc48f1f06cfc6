// Smoothing by a 5x5 integer approximation of a Gaussian, normalised by 159.
#pragma once

#include "tensor/tensor.hpp"

namespace edge_detection {

// Correlates image with the normalised kernel `times` times; each pass makes the
// image 4 rows and 4 columns smaller. Before each pass the line "gaussian_blur"
// is written to std::cout and flushed. times <= 0 means no pass: a copy of image.
// Errors are those of conv ("conv: must have rank 2", "conv: kernel does not fit
// the image"), raised by the pass that meets them.
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times);

}  // namespace edge_detection
