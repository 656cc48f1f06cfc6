#include "image_io/read_gray.hpp"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace image_io {

cv::Mat read_gray(const std::string& path) {
    cv::Mat mat = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return mat;
}

}  // namespace image_io
