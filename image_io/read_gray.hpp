// Reading an image file as 8-bit grayscale through OpenCV.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace image_io {

// The file decoded as CV_8UC1 (see decode_gray); throws "read_gray: No image
// data" when the path is not a regular file or OpenCV cannot read or decode it.
cv::Mat read_gray(const std::string& path);

// The file decoded in colour as CV_8UC3, blue, green, red (see decode_color),
// through the same single read and with the same errors as read_gray.
cv::Mat read_color(const std::string& path);

// The checks imread makes of a path before reading it: "imread: path is empty",
// and "imread: path contains a NUL character" (a NUL would silently cut the
// path short inside OpenCV).
void check_imread_path(const std::string& path);

}  // namespace image_io
