// The largest image, in pixels, that reading will decode.
#pragma once

#include <cstdint>

namespace image_io {

// 2^28: a 16384 x 16384 photograph still reads, larger images are refused.
inline constexpr std::uint64_t kDefaultPixelBudget = std::uint64_t{1} << 28;

// OpenCV's own limit on each side (OPENCV_IO_MAX_IMAGE_WIDTH / _HEIGHT default).
inline constexpr std::uint64_t kMaxImageSide = std::uint64_t{1} << 20;

// The budget given by an OPENCV_IO_MAX_IMAGE_PIXELS value, read as OpenCV reads
// it (decimal, optionally followed by KB or MB); the default when the value is
// null, empty or not a number of that form. Zero is a budget of zero, as it is
// OpenCV's: every read is refused, with this budget's message.
std::uint64_t pixel_budget_from(const char* value);

// The budget of this process: OPENCV_IO_MAX_IMAGE_PIXELS as it was when the
// module was loaded, which is also when OpenCV reads it.
std::uint64_t pixel_budget();

// Throws std::runtime_error naming the size and the budget when width x height
// exceeds the budget or a side exceeds kMaxImageSide.
void check_pixel_budget(std::uint64_t width, std::uint64_t height, std::uint64_t budget);

}  // namespace image_io
