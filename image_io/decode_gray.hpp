// Decoding the bytes of an image file, held in memory, as 8-bit grayscale.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace image_io {

// Limits on the scans of a JPEG file. Each scan of a progressive JPEG costs
// the decoder a pass over every coefficient of the image (about 1 ns a pixel
// here), however few bytes it takes: 20000 repeated scans of 8192 x 8192
// pixels fit in 2 MB and take minutes. libjpeg's own progressive scripts use
// 10 scans for colour and 6 for gray, optimising encoders a few dozen; so at
// most 500 scans, and at most 2^33 scan-pixels (about 9 s of scans: 32 scans
// of a 16384 x 16384 image, 128 of 8192 x 8192).
inline constexpr unsigned kMaxJpegScans = 500;
inline constexpr std::uint64_t kMaxJpegScanPixels = std::uint64_t{1} << 33;

// Whether a JPEG of this many scans over width x height pixels stays within both limits.
bool jpeg_scans_allowed(std::uint64_t scans, std::uint64_t width, std::uint64_t height);

// The image these bytes hold, as CV_8UC1, decoded by OpenCV as
// cv::imread(path, cv::IMREAD_GRAYSCALE) decodes the same file, with no file
// written. Every pixel buffer OpenCV allocates meanwhile starts zeroed.
// Throws "read_gray: No image data" when the bytes are no image OpenCV reads,
// or one its decoder cannot read soundly (see read_image_header), or a JPEG
// beyond the scan limits; and the pixel-budget message of
// check_pixel_budget when the declared size is over the budget.
cv::Mat decode_gray(const unsigned char* data, std::size_t size);

// The same with a given pixel budget in place of the process's.
cv::Mat decode_gray(const unsigned char* data, std::size_t size, std::uint64_t pixel_budget);

// The same bytes decoded in colour, as CV_8UC3 in OpenCV's channel order (blue,
// green, red), as cv::imread(path, cv::IMREAD_COLOR) decodes the file: a gray
// file gives three equal channels, an alpha channel is left out. The checks,
// the pixel budget (in pixels, as for gray) and the errors are decode_gray's.
cv::Mat decode_color(const unsigned char* data, std::size_t size);
cv::Mat decode_color(const unsigned char* data, std::size_t size, std::uint64_t pixel_budget);

}  // namespace image_io
