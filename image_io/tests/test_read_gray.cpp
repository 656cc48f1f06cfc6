// Reading image files: one read of the file, decoding from memory with the
// same pixels as cv::imread, no temporary file, no stale memory, no kept
// descriptor, and the limits on size and JPEG scans.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/decode_gray.hpp"
#include "image_io/file_bytes.hpp"
#include "image_io/image_header.hpp"
#include "image_io/pixel_budget.hpp"
#include "image_io/read_gray.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

Bytes bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

bool same_image(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    for (int i = 0; i < a.rows; ++i) {
        if (std::memcmp(a.ptr(i), b.ptr(i), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

// A colour image with every channel varying, 37 x 53 (odd sizes on purpose).
cv::Mat colour_pattern() {
    cv::Mat img(37, 53, CV_8UC3);
    for (int i = 0; i < img.rows; ++i) {
        for (int j = 0; j < img.cols; ++j) {
            img.at<cv::Vec3b>(i, j) = cv::Vec3b(static_cast<uchar>(i * 7), static_cast<uchar>(j * 5),
                                                static_cast<uchar>((i * j) % 251));
        }
    }
    return img;
}

void put16(Bytes& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One explicit-VR little-endian element with a short length.
void element(Bytes& out, unsigned group, unsigned elem, const char* vr, const Bytes& value) {
    put16(out, group);
    put16(out, elem);
    out.push_back(static_cast<unsigned char>(vr[0]));
    out.push_back(static_cast<unsigned char>(vr[1]));
    if (std::strcmp(vr, "OB") == 0 || std::strcmp(vr, "OW") == 0) {
        put16(out, 0);
        put32(out, static_cast<std::uint32_t>(value.size()));
    } else {
        put16(out, static_cast<unsigned>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    if (b.size() % 2) b.push_back(s.back() == '\0' ? 0 : ' ');
    return b;
}

Bytes us(unsigned v) {
    Bytes b;
    put16(b, v);
    return b;
}

// An 8-bit MONOCHROME2 DICOM file of rows x cols holding `pixels`.
Bytes dicom_file(unsigned rows, unsigned cols, const Bytes& pixels) {
    Bytes out(128, 0);
    out.insert(out.end(), {'D', 'I', 'C', 'M'});
    element(out, 0x0002, 0x0001, "OB", {0, 1});
    element(out, 0x0002, 0x0002, "UI", text(std::string("1.2.840.10008.5.1.4.1.1.7") + '\0'));
    element(out, 0x0002, 0x0003, "UI", text(std::string("1.2.3.4") + '\0'));
    element(out, 0x0002, 0x0010, "UI", text(std::string("1.2.840.10008.1.2.1") + '\0'));
    element(out, 0x0008, 0x0016, "UI", text(std::string("1.2.840.10008.5.1.4.1.1.7") + '\0'));
    element(out, 0x0008, 0x0018, "UI", text(std::string("1.2.3.4") + '\0'));
    element(out, 0x0028, 0x0002, "US", us(1));
    element(out, 0x0028, 0x0004, "CS", text("MONOCHROME2"));
    element(out, 0x0028, 0x0010, "US", us(rows));
    element(out, 0x0028, 0x0011, "US", us(cols));
    element(out, 0x0028, 0x0100, "US", us(8));
    element(out, 0x0028, 0x0101, "US", us(8));
    element(out, 0x0028, 0x0102, "US", us(7));
    element(out, 0x0028, 0x0103, "US", us(0));
    Bytes data = pixels;
    if (data.size() % 2) data.push_back(0);
    element(out, 0x7FE0, 0x0010, "OB", data);
    return out;
}

struct Sample {
    std::string name;
    Bytes bytes;
};

// A scratch folder, and OpenCV's temporary-file folder pointed below a regular
// file, so that any decoder falling back to a temporary file fails.
class ReadGray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/sarnovix-read-gray-XXXXXX";
        folder_ = new fs::path(::mkdtemp(pattern));
        write_bytes(*folder_ / "not-a-folder", {1});
        ::setenv("OPENCV_TEMP_PATH", (*folder_ / "not-a-folder" / "tmp").c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("OPENCV_TEMP_PATH");
        fs::remove_all(*folder_);
        delete folder_;
    }
    static fs::path path(const std::string& name) { return *folder_ / name; }

    // Every format this OpenCV writes, written by it; the formats every Debian
    // build has must be there.
    static std::vector<Sample> samples() {
        const cv::Mat colour = colour_pattern();
        cv::Mat gray, floating;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        colour.convertTo(floating, CV_32FC3, 1.0 / 255);
        const struct {
            const char* name;
            const cv::Mat* image;
            bool everywhere;
            std::vector<int> params;
        } table[] = {
            {"a.bmp", &colour, true, {}},        {"a.png", &colour, true, {}},
            {"gray.png", &gray, true, {}},       {"a.jpg", &colour, true, {}},
            {"p.jpg", &colour, true, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
            {"a.tif", &colour, true, {}},        {"a.ppm", &colour, true, {}},
            {"a.pgm", &gray, true, {}},          {"a.pbm", &gray, true, {}},
            {"a.pam", &colour, true, {}},        {"a.ras", &colour, true, {}},
            {"a.pfm", &floating, true, {}},      {"a.hdr", &floating, true, {}},
            {"a.webp", &colour, false, {}},      {"a.jp2", &colour, false, {}},
            {"a.exr", &floating, false, {}},
        };
        std::vector<Sample> out;
        for (const auto& row : table) {
            bool written = false;
            try {
                written = cv::imwrite(path(row.name).string(), *row.image, row.params);
            } catch (const cv::Exception&) {
            }
            if (!written) {
                EXPECT_FALSE(row.everywhere) << row.name << " could not be written";
                continue;
            }
            out.push_back({row.name, bytes_of(path(row.name))});
        }
        Bytes pixels(5 * 7);
        for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<unsigned char>(k * 7);
        out.push_back({"a.dcm", dicom_file(5, 7, pixels)});
        write_bytes(path("a.dcm"), out.back().bytes);
        return out;
    }

    static fs::path* folder_;
};

fs::path* ReadGray::folder_ = nullptr;

TEST_F(ReadGray, EveryFormatGivesWhatImreadGivesWithoutATemporaryFile) {
    // The trap works: Radiance files, which imdecode can only decode through a
    // temporary file, fail to decode from memory while it is set.
    const std::vector<Sample> all = samples();
    EXPECT_TRUE(cv::imdecode(bytes_of(path("a.hdr")), cv::IMREAD_GRAYSCALE).empty());

    EXPECT_GE(all.size(), 14u);
    for (const Sample& s : all) {
        cv::Mat expected = cv::imread(path(s.name).string(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(expected.empty()) << s.name;
        // IMREAD_GRAYSCALE means one channel, but OpenCV 4.6 gives a colour
        // Radiance or PFM file's three: read_gray gives OpenCV's gray conversion of them.
        if (expected.channels() == 3) cv::cvtColor(expected, expected, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(expected.channels(), 1) << s.name;
        const cv::Mat got = image_io::read_gray(path(s.name).string());
        EXPECT_TRUE(same_image(got, expected)) << s.name << ": type " << got.type() << " vs " << expected.type();
        // The size read from the header, which the pixel budget is checked
        // against, is the size the decoder makes.
        const image_io::ImageHeader h = image_io::read_image_header(s.bytes.data(), s.bytes.size());
        EXPECT_TRUE(h.readable) << s.name;
        EXPECT_EQ(h.width, static_cast<std::uint64_t>(expected.cols)) << s.name;
        EXPECT_EQ(h.height, static_cast<std::uint64_t>(expected.rows)) << s.name;
    }
}

TEST_F(ReadGray, TruncatedFilesDecodeToTheSameBitsWhateverTheHeapHeld) {
    // glibc fills each allocation with ~p and each freed block with p: a pixel
    // left unwritten by a decoder shows as a difference between the two runs.
    const auto outcome = [](const Bytes& b, std::size_t n, int perturb) -> std::string {
        ::mallopt(M_PERTURB, perturb);
        std::string result;
        try {
            const cv::Mat m = image_io::decode_gray(b.data(), n);
            const std::string pixels(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize());
            result = std::to_string(m.rows) + "x" + std::to_string(m.cols) + " type " + std::to_string(m.type()) +
                     " hash " + std::to_string(std::hash<std::string>{}(pixels));
        } catch (const std::runtime_error& e) {
            result = e.what();
        }
        ::mallopt(M_PERTURB, 0);
        return result;
    };
    std::vector<Sample> all = samples();
    // Headers declaring more pixels than the file holds.
    all.push_back({"short.dcm", dicom_file(300, 300, {7, 9})});
    for (const Sample& s : all) {
        int decoded = 0;
        for (int k = 1; k <= 48; ++k) {
            const std::size_t n = k == 48 ? s.bytes.size() - 1 : s.bytes.size() * k / 48;
            const std::string first = outcome(s.bytes, n, 0x55);
            const std::string second = outcome(s.bytes, n, 0xAA);
            EXPECT_EQ(first, second) << s.name << " cut to " << n << " of " << s.bytes.size() << " bytes";
            decoded += first != "read_gray: No image data";
        }
        EXPECT_EQ(outcome(s.bytes, s.bytes.size(), 0x55), outcome(s.bytes, s.bytes.size(), 0xAA)) << s.name;
        ::testing::Test::RecordProperty(s.name, decoded);
    }
}

TEST_F(ReadGray, TruncatedJpegReadsAsImreadReadsTheTruncatedFile) {
    // libjpeg's file reader ends a short file with zero coefficients; reading
    // the bytes from memory must give the same rows, not copies of whatever
    // row buffer the decoder last held.
    samples();
    for (const char* name : {"a.jpg", "p.jpg"}) {
        const Bytes whole = bytes_of(path(name));
        int compared = 0;
        for (int k = 8; k < 16; ++k) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * k / 16));
            write_bytes(path("cut.jpg"), cut);
            const cv::Mat expected = cv::imread(path("cut.jpg").string(), cv::IMREAD_GRAYSCALE);
            if (expected.empty()) continue;
            const cv::Mat got = image_io::decode_gray(cut.data(), cut.size());
            EXPECT_TRUE(same_image(got, expected)) << name << " cut to " << cut.size() << " of " << whole.size();
            ++compared;
        }
        EXPECT_GE(compared, 4) << name;
    }
}

TEST_F(ReadGray, HeaderReadersStayInsideEveryPrefix) {
    // Every prefix of every sample: a read past the end fails this test in the
    // sanitizer build (reliability/sanitize.sh runs these tests under ASan).
    for (const Sample& s : samples()) {
        for (std::size_t n = 0; n < s.bytes.size(); ++n) {
            const Bytes prefix(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            image_io::read_image_header(prefix.data(), prefix.size());
        }
    }
    // Found by fuzzing: a classic TIFF whose size entries have a byte type and
    // an eight-byte type, at the very end of the file. Neither is a size.
    const char tiff[] =
        "\x49\x49\x2a\x00\x08\x00\x00\x00\x0a\x00\x00\x01\x01\x00\x00\x00\x00\x04\x0d\x00\x00\x01\x00\xf6"
        "\x06\x2a\x00\x01\x10\x00\x00\x01\x06\x2a\x00\x01\x10\x00\x00\x06\x01\x03\x00\x01\xae\x76\x0e";
    const image_io::ImageHeader h = image_io::read_image_header(reinterpret_cast<const unsigned char*>(tiff),
                                                                sizeof tiff - 1);
    EXPECT_EQ(h.format, image_io::ImageFormat::tiff);
    EXPECT_FALSE(h.readable);
    EXPECT_EQ(h.width, 0u);
}

TEST_F(ReadGray, TruncatedDicomIsRefused) {
    const Bytes pixels = {7, 9};
    const Bytes file = dicom_file(300, 300, pixels);
    EXPECT_EQ(message_of([&] { image_io::decode_gray(file.data(), file.size()); }), "read_gray: No image data");
    const image_io::ImageHeader h = image_io::read_image_header(file.data(), file.size());
    EXPECT_EQ(h.format, image_io::ImageFormat::dicom);
    EXPECT_EQ(h.width, 300u);
    EXPECT_EQ(h.height, 300u);
    EXPECT_FALSE(h.readable);
}

TEST_F(ReadGray, EveryPrefixOfARadianceFileKeepsNoDescriptor) {
    samples();
    const Bytes hdr = bytes_of(path("a.hdr"));  // run-length encoded: 53 pixels a line
    const int before = open_descriptors();
    int decoded = 0;
    for (std::size_t n = 1; n <= hdr.size(); ++n) {
        try {
            image_io::decode_gray(hdr.data(), n);
            ++decoded;
        } catch (const std::runtime_error& e) {
            ASSERT_STREQ(e.what(), "read_gray: No image data");
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_GE(decoded, 1);  // the whole file
    EXPECT_LT(decoded, 40);  // only the whole file and trailing-byte cuts
}

TEST_F(ReadGray, JpegScansAreCountedAndLimited) {
    const cv::Mat colour = colour_pattern();
    std::vector<unsigned char> baseline, progressive;
    ASSERT_TRUE(cv::imencode(".jpg", colour, baseline));
    ASSERT_TRUE(cv::imencode(".jpg", colour, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    EXPECT_EQ(image_io::read_image_header(baseline.data(), baseline.size()).jpeg_scans, 1u);
    const std::uint64_t scans = image_io::read_image_header(progressive.data(), progressive.size()).jpeg_scans;
    EXPECT_GE(scans, 6u);
    EXPECT_LE(scans, 12u);

    // The last scan repeated up to the limit still decodes; one more is refused.
    const std::string tail = "\xff\xd9";
    Bytes body(progressive.begin(), progressive.end() - 2);
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
        if (body[i] == 0xFF && body[i + 1] == 0xDA) last = i;
    }
    const Bytes scan(body.begin() + static_cast<std::ptrdiff_t>(last), body.end());
    const auto with_scans = [&](unsigned total) {
        Bytes out = body;
        for (std::uint64_t k = scans; k < total; ++k) out.insert(out.end(), scan.begin(), scan.end());
        out.insert(out.end(), {0xFF, 0xD9});
        return out;
    };
    const Bytes at_limit = with_scans(image_io::kMaxJpegScans);
    EXPECT_EQ(image_io::read_image_header(at_limit.data(), at_limit.size()).jpeg_scans, image_io::kMaxJpegScans);
    EXPECT_EQ(image_io::decode_gray(at_limit.data(), at_limit.size()).size(), colour.size());
    const Bytes over = with_scans(image_io::kMaxJpegScans + 1);
    EXPECT_EQ(message_of([&] { image_io::decode_gray(over.data(), over.size()); }), "read_gray: No image data");
}

TEST(JpegScans, AtMost500AndAtMost2To33ScanPixels) {
    const struct {
        std::uint64_t scans, side;
        bool allowed;
    } table[] = {
        {2, 65535, true},   {3, 65535, false},  {10, 16384, true}, {32, 16384, true},  {33, 16384, false}, {128, 8192, true},
        {129, 8192, false}, {500, 64, true},   {501, 64, false},   {501, 1, false},    {20000, 8192, false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(image_io::jpeg_scans_allowed(row.scans, row.side, row.side), row.allowed)
            << row.scans << " scans of " << row.side << " x " << row.side;
    }
}

TEST(PixelBudget, ReadsOpenCvsVariableAsOpenCvDoes) {
    const struct {
        const char* value;
        std::uint64_t budget;
    } table[] = {
        {nullptr, std::uint64_t{1} << 28}, {"", std::uint64_t{1} << 28},  {"abc", std::uint64_t{1} << 28},
        {"0", 0},     {"-5", std::uint64_t{1} << 28}, {"12x", std::uint64_t{1} << 28},
        {"4194304", 4194304},              {"1073741824", 1u << 30},      {"4KB", 4096},
        {"3MB", 3u << 20},                 {"5mb", 5u << 20},             {"99999999999999999999999", std::uint64_t{1} << 28},
    };
    for (const auto& row : table) {
        EXPECT_EQ(image_io::pixel_budget_from(row.value), row.budget) << (row.value ? row.value : "(unset)");
    }
}

TEST(PixelBudget, NamesTheSizeAndTheBudget) {
    const std::uint64_t budget = image_io::kDefaultPixelBudget;
    EXPECT_NO_THROW(image_io::check_pixel_budget(16384, 16384, budget));
    EXPECT_NO_THROW(image_io::check_pixel_budget(1 << 20, 256, budget));
    EXPECT_EQ(message_of([&] { image_io::check_pixel_budget(16385, 16384, budget); }),
              "read_gray: image of 16385 x 16384 pixels exceeds the pixel budget of 268435456 "
              "(set OPENCV_IO_MAX_IMAGE_PIXELS before the module is loaded to raise it)");
    EXPECT_EQ(message_of([&] { image_io::check_pixel_budget((1 << 20) + 1, 1, budget); }),
              "read_gray: image of 1048577 x 1 pixels exceeds the limit of 1048576 pixels per side");
    EXPECT_EQ(message_of([&] { image_io::check_pixel_budget(4, 4, 15); }),
              "read_gray: image of 4 x 4 pixels exceeds the pixel budget of 15 "
              "(set OPENCV_IO_MAX_IMAGE_PIXELS before the module is loaded to raise it)");
}

TEST_F(ReadGray, FileBytesReadOnlyRegularFilesAndKeepNoDescriptor) {
    const fs::path fifo = path("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(path("folder.png"));
    const Bytes content = {1, 2, 3, 0, 255};
    write_bytes(path("plain.bin"), content);
    const int before = open_descriptors();
    for (const std::string& p : {fifo.string(), path("folder.png").string(), std::string("/dev/null"),
                                 std::string("/dev/zero"), path("missing.png").string(), path("empty").string()}) {
        if (p == path("empty").string()) write_bytes(p, {});
        EXPECT_EQ(message_of([&] { image_io::read_file_bytes(p); }), "read_gray: No image data") << p;
    }
    EXPECT_EQ(image_io::read_file_bytes(path("plain.bin").string()), content);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace

namespace {

Bytes pam_file(int width, int height, int depth, int maxval, const std::string& tuple_type) {
    const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                               "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                               "\nTUPLTYPE " + tuple_type + "\nENDHDR\n";
    Bytes file(header.begin(), header.end());
    const int samples = width * height * depth * (maxval > 255 ? 2 : 1);
    for (int i = 0; i < samples; ++i) file.push_back(static_cast<unsigned char>((i * 37) % (maxval > 1 ? 256 : 2)));
    return file;
}

}  // namespace

// OpenCV 4.6 converts these layouts to one channel three bytes a pixel, past
// the end of the image (gray+alpha by up to half a row): each read is refused,
// or gives the first sample of each pixel, 200 times over (valgrind and the
// sanitizers watch every write).
TEST(PamLayouts, MultiSampleGrayIsRefusedOrReadAsItsGraySamples) {
    for (const auto& [depth, tuple_type] : std::vector<std::pair<int, std::string>>{
             {2, "GRAYSCALE_ALPHA"}, {2, "GRAYSCALE"}, {4, "RGB_ALPHA"}, {3, "GRAYSCALE"}}) {
        const Bytes file = pam_file(61, 47, depth, 255, tuple_type);
        for (int i = 0; i < 200; ++i) {
            try {
                const cv::Mat gray = image_io::decode_gray(file.data(), file.size());
                ASSERT_EQ(gray.rows, 47);
                ASSERT_EQ(gray.cols, 61);
                if (depth == 2) {
                    for (int p = 0; p < 61 * 47; ++p) ASSERT_EQ(gray.data[p], file[file.size() - 2 * 61 * 47 + 2 * p]);
                }
            } catch (const std::runtime_error& e) {
                ASSERT_STREQ(e.what(), "read_gray: No image data") << tuple_type;
            }
        }
    }
}

TEST(PamLayouts, OneGrayChannelAndRgbAreReadAsOpenCvMeansThem) {
    const Bytes gray = pam_file(61, 47, 1, 255, "GRAYSCALE");
    const cv::Mat g = image_io::decode_gray(gray.data(), gray.size());
    ASSERT_EQ(g.total(), 61u * 47u);
    EXPECT_EQ(std::memcmp(g.data, gray.data() + gray.size() - 61 * 47, 61 * 47), 0);
    const Bytes rgb = pam_file(61, 47, 3, 255, "RGB");
    const cv::Mat colour(47, 61, CV_8UC3, const_cast<unsigned char*>(rgb.data() + rgb.size() - 3 * 61 * 47));
    cv::Mat expected;
    cv::cvtColor(colour, expected, cv::COLOR_RGB2GRAY);
    const cv::Mat read = image_io::decode_gray(rgb.data(), rgb.size());
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0.0);
}
