#include "image_io/decode_gray.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/dicom_file.hpp"
#include "image_io/image_header.hpp"
#include "image_io/pam_layouts.hpp"
#include "image_io/pixel_budget.hpp"

namespace image_io {
namespace {

[[noreturn]] void no_image_data() { throw std::runtime_error("read_gray: No image data"); }

// OpenCV's standard allocator, with every new buffer zeroed: a decoder that
// stops early on a damaged file leaves zeros, not earlier heap contents.
class ZeroingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        cv::UMatData* u = standard()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u != nullptr && data == nullptr && u->data != nullptr) std::memset(u->data, 0, u->size);
        return u;
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return standard()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { standard()->deallocate(data); }

private:
    static cv::MatAllocator* standard() { return cv::Mat::getStdAllocator(); }
};

// Makes the zeroing allocator OpenCV's default for the lifetime of the guard.
class ZeroedAllocations {
public:
    ZeroedAllocations() : previous_(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(&zeroing()); }
    ZeroedAllocations(const ZeroedAllocations&) = delete;
    ZeroedAllocations& operator=(const ZeroedAllocations&) = delete;
    ~ZeroedAllocations() { cv::Mat::setDefaultAllocator(previous_); }

private:
    static ZeroingAllocator& zeroing() {
        static ZeroingAllocator allocator;
        return allocator;
    }
    cv::MatAllocator* previous_;
};

// Decoders that read only from a named file in OpenCV 4.6, for which imdecode
// writes the bytes to a temporary file (Radiance, Sun raster, PFM, OpenEXR and
// GDCM's DICOM; later releases read some of them from memory): they get a
// sealed anonymous memory file instead, opened by name through /proc/self/fd.
bool needs_file_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::hdr:
        case ImageFormat::sun_raster:
        case ImageFormat::pfm:
        case ImageFormat::dicom:
        case ImageFormat::exr:
            return true;
        default:
            return false;
    }
}

class MemoryFile {
public:
    MemoryFile(const unsigned char* data, std::size_t size)
        : fd_(::memfd_create("sarnovix-image", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
        if (fd_ < 0) no_image_data();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd_);
                no_image_data();
            }
            done += static_cast<std::size_t>(n);
        }
        ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

cv::Mat decode_in_memory(const unsigned char* data, std::size_t size, int mode) {
    // imdecode takes the bytes as a matrix, whose sides are ints.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) no_image_data();
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    return cv::imdecode(bytes, mode);
}

// OpenCV's in-memory JPEG source suspends when the bytes run out, and its
// reader then copies rows libjpeg never wrote (its own unset row buffer) into
// the image. An end-of-image marker after the bytes makes a truncated file end
// the way libjpeg's file reader ends one: the missing coefficients are zeros
// and every row is decoded. libjpeg stops at the first end-of-image marker, so
// a complete file reads as before.
std::vector<unsigned char> with_end_of_image(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char> ended;
    ended.reserve(size + 2);
    ended.assign(data, data + size);
    ended.push_back(0xFF);
    ended.push_back(0xD9);
    return ended;
}

// cv::imread(path, IMREAD_GRAYSCALE) means one channel of 8-bit pixels, but
// OpenCV 4.6's Radiance and PFM decoders give a colour file's three channels
// (converted to 8 bits) under that flag: they get OpenCV's own gray conversion
// of those channels, as the other decoders give a colour file.
cv::Mat one_gray_channel(cv::Mat mat) {
    if (mat.depth() != CV_8U) no_image_data();
    if (mat.channels() == 1) return mat;
    cv::Mat gray;
    if (mat.channels() == 3) {
        cv::cvtColor(mat, gray, cv::COLOR_BGR2GRAY);
    } else if (mat.channels() == 4) {
        cv::cvtColor(mat, gray, cv::COLOR_BGRA2GRAY);
    } else {
        no_image_data();
    }
    return gray;
}

// The three channels (blue, green, red) of a colour read, whatever number of
// channels a decoder gave under IMREAD_COLOR.
cv::Mat three_channels(cv::Mat mat) {
    if (mat.depth() != CV_8U) no_image_data();
    if (mat.channels() == 3) return mat;
    cv::Mat colour;
    if (mat.channels() == 1) {
        cv::cvtColor(mat, colour, cv::COLOR_GRAY2BGR);
    } else if (mat.channels() == 4) {
        cv::cvtColor(mat, colour, cv::COLOR_BGRA2BGR);
    } else {
        no_image_data();
    }
    return colour;
}

// The checked decode of decode_gray, with OpenCV's `mode` (IMREAD_GRAYSCALE or IMREAD_COLOR).
cv::Mat decode_checked(const unsigned char* data, std::size_t size, std::uint64_t budget, int mode) {
    const ImageHeader header = read_image_header(data, size);
    if (header.format == ImageFormat::unknown) no_image_data();
    if (header.width > 0 && header.height > 0) check_pixel_budget(header.width, header.height, budget);
    if (!header.readable) no_image_data();
    if (header.format == ImageFormat::pam && !pam_layout_trusted(header)) no_image_data();
    if (header.format == ImageFormat::jpeg && !jpeg_scans_allowed(header.jpeg_scans, header.width, header.height)) {
        no_image_data();
    }

    const ZeroedAllocations zeroed;
    cv::Mat mat;
    if (header.format == ImageFormat::dicom) {
        const std::vector<unsigned char> clean = clean_dicom(data, size);
        if (clean.empty()) no_image_data();
        const MemoryFile file(clean.data(), clean.size());
        mat = cv::imread(file.path(), mode);
    } else if (needs_file_name(header.format)) {
        const MemoryFile file(data, size);
        mat = cv::imread(file.path(), mode);
    } else if (header.format == ImageFormat::jpeg) {
        const std::vector<unsigned char> ended = with_end_of_image(data, size);
        mat = decode_in_memory(ended.data(), ended.size(), mode);
    } else {
        mat = decode_in_memory(data, size, mode);
    }
    if (mat.data == nullptr) no_image_data();
    return mat;
}

}  // namespace

bool jpeg_scans_allowed(std::uint64_t scans, std::uint64_t width, std::uint64_t height) {
    // Sides are at most 65535, so the product fits easily.
    return scans <= kMaxJpegScans && scans * width * height <= kMaxJpegScanPixels;
}

cv::Mat decode_gray(const unsigned char* data, std::size_t size) { return decode_gray(data, size, pixel_budget()); }

cv::Mat decode_gray(const unsigned char* data, std::size_t size, std::uint64_t budget) {
    return one_gray_channel(decode_checked(data, size, budget, cv::IMREAD_GRAYSCALE));
}

cv::Mat decode_color(const unsigned char* data, std::size_t size) { return decode_color(data, size, pixel_budget()); }

cv::Mat decode_color(const unsigned char* data, std::size_t size, std::uint64_t budget) {
    return three_channels(decode_checked(data, size, budget, cv::IMREAD_COLOR));
}

}  // namespace image_io
