#include "image_io/pam_layouts.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace image_io {
namespace {

// Bytes past each matrix's data, filled with kFill and checked when it is freed.
constexpr std::size_t kSpare = 4096;
constexpr unsigned char kFill = 0xA5;

// An allocator whose matrices have kSpare bytes to spare past their data, and
// that notes whether a decoder wrote into them.
class SpareRoomAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        if (data != nullptr) return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) step[i] = total;
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* bytes = static_cast<unsigned char*>(std::malloc(total + kSpare));
        if (bytes == nullptr) throw std::bad_alloc();
        std::memset(bytes, 0, total);
        std::memset(bytes + total, kFill, kSpare);
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = bytes;
        u->size = total;
        return u;
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        for (std::size_t i = 0; i < kSpare; ++i) {
            if (u->origdata[u->size + i] != kFill) wrote_past_ = true;
        }
        std::free(u->origdata);
        delete u;
    }
    bool wrote_past() const { return wrote_past_; }

private:
    mutable bool wrote_past_ = false;
};

// The gray values OpenCV decodes from these PAM bytes; empty when it gives no
// image or writes past it.
std::vector<unsigned char> probe(const std::string& header, const std::vector<unsigned char>& samples) {
    std::vector<unsigned char> file(header.begin(), header.end());
    file.insert(file.end(), samples.begin(), samples.end());
    SpareRoomAllocator spare;
    cv::MatAllocator* const previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&spare);
    std::vector<unsigned char> gray;
    try {
        const cv::Mat bytes(1, static_cast<int>(file.size()), CV_8UC1, file.data());
        const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
        if (image.type() == CV_8UC1 && image.isContinuous()) gray.assign(image.datastart, image.dataend);
    } catch (const cv::Exception&) {
        gray.clear();
    }
    cv::Mat::setDefaultAllocator(previous);
    if (spare.wrote_past()) gray.clear();
    return gray;
}

constexpr int kProbeWidth = 8;

std::string probe_header(int depth, int maxval, const char* tuple_type) {
    return "P7\nWIDTH " + std::to_string(kProbeWidth) + "\nHEIGHT 1\nDEPTH " + std::to_string(depth) + "\nMAXVAL " +
           std::to_string(maxval) + "\nTUPLTYPE " + tuple_type + "\nENDHDR\n";
}

// Gray plus alpha gives its gray samples, and RGB plus alpha OpenCV's gray of
// the colours, as a 3-channel file of the same colours does.
bool channel_conversion_sound() {
    std::vector<unsigned char> gray_alpha, rgba, rgb;
    std::vector<unsigned char> expected;
    for (int x = 0; x < kProbeWidth; ++x) {
        const auto g = static_cast<unsigned char>(20 + 25 * x);
        gray_alpha.insert(gray_alpha.end(), {g, static_cast<unsigned char>(255 - x)});
        const unsigned char colour[3] = {g, static_cast<unsigned char>(255 - g), static_cast<unsigned char>(7 * x)};
        rgba.insert(rgba.end(), {colour[0], colour[1], colour[2], 128});
        rgb.insert(rgb.end(), colour, colour + 3);
        expected.push_back(g);
    }
    const std::vector<unsigned char> rgb_gray = probe(probe_header(3, 255, "RGB"), rgb);
    return probe(probe_header(2, 255, "GRAYSCALE_ALPHA"), gray_alpha) == expected && !rgb_gray.empty() &&
           probe(probe_header(4, 255, "RGB_ALPHA"), rgba) == rgb_gray;
}

// One byte a sample, 0 or 1, gives 0 or 255.
bool black_and_white_sound() {
    const std::vector<unsigned char> samples = {1, 0, 1, 1, 0, 0, 0, 1};
    std::vector<unsigned char> expected;
    for (const unsigned char s : samples) expected.push_back(s != 0 ? 255 : 0);
    return probe(probe_header(1, 1, "BLACKANDWHITE"), samples) == expected;
}

}  // namespace

bool pam_layout_trusted(const ImageHeader& header) {
    if (header.pam_maxval == 1) {
        static const bool sound = black_and_white_sound();
        return sound;
    }
    if (header.pam_depth == 1 || (header.pam_depth == 3 && header.pam_tuple_types_rgb)) return true;
    static const bool sound = channel_conversion_sound();
    return sound;
}

}  // namespace image_io
