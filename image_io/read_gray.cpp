#include "image_io/read_gray.hpp"

#include <stdexcept>
#include <vector>

#include "image_io/decode_gray.hpp"
#include "image_io/file_bytes.hpp"

namespace image_io {

cv::Mat read_gray(const std::string& path) {
    // The file is opened once and read into memory, and those bytes are what
    // is decoded: a FIFO or a device cannot block the read, and a file
    // swapped in after the check is never looked at.
    const std::vector<unsigned char> bytes = read_file_bytes(path);
    return decode_gray(bytes.data(), bytes.size());
}

cv::Mat read_color(const std::string& path) {
    const std::vector<unsigned char> bytes = read_file_bytes(path);
    return decode_color(bytes.data(), bytes.size());
}

void check_imread_path(const std::string& path) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    if (path.find('\0') != std::string::npos) throw std::runtime_error("imread: path contains a NUL character");
}

}  // namespace image_io
