#include "image_io/mat_conversion.hpp"

#include <stdexcept>

namespace image_io {

tensor::Tensor<float> mat2tensor(const cv::Mat& mat) {
    if (mat.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    if (mat.type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
    tensor::Tensor<float> t(mat.rows, mat.cols);
    float* out = t.data();
    for (int i = 0; i < mat.rows; ++i) {
        const unsigned char* row = mat.ptr<unsigned char>(i);
        for (int j = 0; j < mat.cols; ++j) *out++ = static_cast<float>(row[j]);
    }
    return t;
}

}  // namespace image_io
