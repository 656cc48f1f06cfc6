#include "image_io/pixel_budget.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace image_io {

std::uint64_t pixel_budget_from(const char* value) {
    if (value == nullptr) return kDefaultPixelBudget;
    std::uint64_t number = 0;
    std::size_t i = 0;
    for (; value[i] >= '0' && value[i] <= '9'; ++i) {
        if (number > (UINT64_MAX - 9) / 10) return kDefaultPixelBudget;
        number = number * 10 + static_cast<std::uint64_t>(value[i] - '0');
    }
    if (i == 0) return kDefaultPixelBudget;
    const char* suffix = value + i;
    std::uint64_t scale = 1;
    if (std::strcmp(suffix, "KB") == 0 || std::strcmp(suffix, "Kb") == 0 || std::strcmp(suffix, "kb") == 0) {
        scale = 1024;
    } else if (std::strcmp(suffix, "MB") == 0 || std::strcmp(suffix, "Mb") == 0 || std::strcmp(suffix, "mb") == 0) {
        scale = 1024 * 1024;
    } else if (*suffix != '\0') {
        return kDefaultPixelBudget;
    }
    if (number > UINT64_MAX / scale) return kDefaultPixelBudget;
    return number * scale;
}

namespace {
// Read when the library is loaded, as OpenCV reads its own copy.
const std::uint64_t process_budget = pixel_budget_from(std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS"));
}  // namespace

std::uint64_t pixel_budget() { return process_budget; }

void check_pixel_budget(std::uint64_t width, std::uint64_t height, std::uint64_t budget) {
    const bool too_wide = width > kMaxImageSide || height > kMaxImageSide;
    if (!too_wide && width * height <= budget) return;
    std::string message = "read_gray: image of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels exceeds ";
    if (too_wide) {
        message += "the limit of " + std::to_string(kMaxImageSide) + " pixels per side";
    } else {
        message += "the pixel budget of " + std::to_string(budget) +
                   " (set OPENCV_IO_MAX_IMAGE_PIXELS before the module is loaded to raise it)";
    }
    throw std::runtime_error(message);
}

}  // namespace image_io
