#include "image_io/image_header.hpp"

#include "image_io/byte_reader.hpp"
#include "image_io/dicom_file.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace image_io {
namespace {

using u64 = std::uint64_t;
using Bytes = ByteReader;

ImageHeader sized(ImageFormat format, u64 width, u64 height) {
    ImageHeader h;
    h.format = format;
    h.width = width;
    h.height = height;
    h.readable = width > 0 && height > 0;
    return h;
}

ImageHeader unreadable(ImageFormat format) {
    ImageHeader h;
    h.format = format;
    return h;
}

// --- Netpbm family: whitespace-separated decimal tokens, '#' comments -------

class Tokens {
public:
    Tokens(const Bytes& b, std::size_t pos) : b_(b), pos_(pos) {}
    // The next token (at most 32 characters), or empty at the end.
    std::string next() {
        for (;;) {
            while (pos_ < b_.size() && std::isspace(b_.at(pos_))) ++pos_;
            if (pos_ < b_.size() && b_.at(pos_) == '#') {
                while (pos_ < b_.size() && b_.at(pos_) != '\n' && b_.at(pos_) != '\r') ++pos_;
                continue;
            }
            break;
        }
        std::string token;
        while (pos_ < b_.size() && !std::isspace(b_.at(pos_)) && b_.at(pos_) != '#' && token.size() < 32) {
            token += static_cast<char>(b_.at(pos_++));
        }
        return token;
    }

private:
    const Bytes& b_;
    std::size_t pos_;
};

// A decimal of at most 10 digits, else 0 (which no header may declare).
u64 decimal(const std::string& token) {
    if (token.empty() || token.size() > 10) return 0;
    u64 v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<u64>(c - '0');
    }
    return v;
}

ImageHeader netpbm(const Bytes& b, ImageFormat format) {
    Tokens tokens(b, 2);
    const u64 width = decimal(tokens.next());
    const u64 height = decimal(tokens.next());
    return sized(format, width, height);
}

ImageHeader pam(const Bytes& b) {
    Tokens tokens(b, 2);
    u64 width = 0, height = 0, depth = 0, maxval = 0;
    bool rgb = true;
    for (int i = 0; i < 64; ++i) {
        const std::string token = tokens.next();
        if (token.empty() || token == "ENDHDR") break;
        if (token == "WIDTH") width = decimal(tokens.next());
        if (token == "HEIGHT") height = decimal(tokens.next());
        if (token == "DEPTH") depth = decimal(tokens.next());
        if (token == "MAXVAL") maxval = decimal(tokens.next());
        if (token == "TUPLTYPE") {
            const std::string value = tokens.next();
            rgb = rgb && value == "RGB";
            if (value == "ENDHDR") break;
        }
    }
    ImageHeader h = sized(ImageFormat::pam, width, height);
    h.pam_depth = depth;
    h.pam_maxval = maxval;
    h.pam_tuple_types_rgb = rgb;
    return h;
}

// --- formats with binary headers ------------------------------------------

ImageHeader png(const Bytes& b) {
    if (!b.has(8, 16) || !b.equals(12, "IHDR", 4)) return unreadable(ImageFormat::png);
    return sized(ImageFormat::png, b.be(16, 4), b.be(20, 4));
}

ImageHeader bmp(const Bytes& b) {
    if (!b.has(14, 4)) return unreadable(ImageFormat::bmp);
    const u64 header_size = b.le(14, 4);
    if (header_size == 12 && b.has(18, 4)) return sized(ImageFormat::bmp, b.le(18, 2), b.le(20, 2));
    if (header_size >= 36 && b.has(18, 8)) {
        const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(b.le(18, 4)));
        const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(b.le(22, 4)));
        if (width <= 0) return unreadable(ImageFormat::bmp);
        const u64 rows = height < 0 ? u64{0} - static_cast<u64>(static_cast<std::int64_t>(height))
                                    : static_cast<u64>(height);
        return sized(ImageFormat::bmp, static_cast<u64>(width), rows);
    }
    return unreadable(ImageFormat::bmp);
}

ImageHeader sun_raster(const Bytes& b) {
    if (!b.has(0, 12)) return unreadable(ImageFormat::sun_raster);
    return sized(ImageFormat::sun_raster, b.be(4, 4), b.be(8, 4));
}

ImageHeader webp(const Bytes& b) {
    if (!b.has(12, 18)) return unreadable(ImageFormat::webp);
    // OpenCV takes a file for WebP only when libwebp accepts its first 32
    // bytes, and otherwise tries the decoders after it: with "DICM" at 128,
    // GDCM gets the bytes unchecked (and aborts the process on some). Every
    // other format here is taken by the same signature OpenCV checks.
    if (b.equals(128, "DICM", 4)) return unreadable(ImageFormat::webp);
    if (b.equals(12, "VP8X", 4)) return sized(ImageFormat::webp, b.le(24, 3) + 1, b.le(27, 3) + 1);
    if (b.equals(12, "VP8L", 4) && b.at(20) == 0x2f) {
        const u64 bits = b.le(21, 4);
        return sized(ImageFormat::webp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (b.equals(12, "VP8 ", 4) && b.equals(23, "\x9d\x01\x2a", 3)) {
        return sized(ImageFormat::webp, b.le(26, 2) & 0x3fff, b.le(28, 2) & 0x3fff);
    }
    return unreadable(ImageFormat::webp);
}

ImageHeader tiff(const Bytes& b) {
    const bool big_endian = b.at(0) == 'M';
    const bool big_tiff = b.read(2, 2, big_endian) == 43;
    u64 ifd = big_tiff ? (b.has(8, 8) ? b.read(8, 8, big_endian) : 0) : (b.has(4, 4) ? b.read(4, 4, big_endian) : 0);
    const std::size_t count_size = big_tiff ? 8 : 2;
    const std::size_t entry_size = big_tiff ? 20 : 12;
    const std::size_t value_at = big_tiff ? 12 : 8;
    if (ifd == 0 || !b.has(static_cast<std::size_t>(ifd), count_size) || ifd > b.size()) {
        return unreadable(ImageFormat::tiff);
    }
    const auto start = static_cast<std::size_t>(ifd);
    const u64 entries = b.read(start, static_cast<int>(count_size), big_endian);
    u64 width = 0, height = 0;
    for (u64 i = 0; i < entries && i < 4096; ++i) {
        const std::size_t entry = start + count_size + static_cast<std::size_t>(i) * entry_size;
        if (!b.has(entry, entry_size)) break;
        const u64 tag = b.read(entry, 2, big_endian);
        const u64 type = b.read(entry + 2, 2, big_endian);
        if (tag != 256 && tag != 257) continue;
        // SHORT, LONG, and in BigTIFF LONG8, inside the entry's value field.
        const int width_of_value = type == 3 ? 2 : type == 4 ? 4 : type == 16 && big_tiff ? 8 : 0;
        if (width_of_value == 0) continue;
        const u64 value = b.read(entry + value_at, width_of_value, big_endian);
        u64& field = tag == 256 ? width : height;
        if (field == 0) field = value;  // libtiff keeps the first of duplicated tags
    }
    return sized(ImageFormat::tiff, width, height);
}

// A JPEG 2000 codestream from its SIZ segment; at most four components, as
// OpenCV's decoder converts only gray, colour and colour with alpha.
ImageHeader j2k_codestream(const Bytes& b, std::size_t at) {
    if (!b.equals(at, "\xff\x4f\xff\x51", 4) || !b.has(at + 4, 38)) return unreadable(ImageFormat::jpeg2000);
    const std::size_t siz = at + 4;
    const u64 x = b.be(siz + 4, 4), y = b.be(siz + 8, 4), x0 = b.be(siz + 12, 4), y0 = b.be(siz + 16, 4);
    const u64 components = b.be(siz + 36, 2);
    if (x <= x0 || y <= y0 || components == 0 || components > 4) return unreadable(ImageFormat::jpeg2000);
    return sized(ImageFormat::jpeg2000, x - x0, y - y0);
}

// A JP2 file: the codestream box (jp2c) among the top-level boxes.
ImageHeader jp2(const Bytes& b) {
    std::size_t at = 0;
    for (int boxes = 0; boxes < 1024 && b.has(at, 8); ++boxes) {
        u64 length = b.be(at, 4);
        std::size_t header = 8;
        if (length == 1) {
            if (!b.has(at, 16)) break;
            length = b.be(at + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = b.size() - at;
        }
        if (b.equals(at + 4, "jp2c", 4)) return j2k_codestream(b, at + header);
        if (length < header || length > b.size() - at) break;
        at += static_cast<std::size_t>(length);
    }
    return unreadable(ImageFormat::jpeg2000);
}

ImageHeader exr(const Bytes& b) {
    // Single-part files only: the version field's multi-part bit is 0x1000.
    if (!b.has(4, 4) || (b.le(4, 4) & 0x1000) != 0) return unreadable(ImageFormat::exr);
    std::size_t at = 8;
    for (int attributes = 0; attributes < 1024; ++attributes) {
        std::string name, type;
        while (b.has(at, 1) && b.at(at) != 0 && name.size() < 256) name += static_cast<char>(b.at(at++));
        if (!b.has(at, 1) || name.size() >= 256) break;
        ++at;
        if (name.empty()) break;  // end of the header
        while (b.has(at, 1) && b.at(at) != 0 && type.size() < 256) type += static_cast<char>(b.at(at++));
        if (!b.has(at, 5)) break;
        ++at;
        const u64 size = b.le(at, 4);
        at += 4;
        if (!b.has(at, static_cast<std::size_t>(size))) break;
        if (name == "dataWindow" && type == "box2i" && size == 16) {
            const auto coordinate = [&](std::size_t k) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.le(at + 4 * k, 4))));
            };
            const std::int64_t width = coordinate(2) - coordinate(0) + 1, height = coordinate(3) - coordinate(1) + 1;
            if (width <= 0 || height <= 0) break;
            return sized(ImageFormat::exr, static_cast<u64>(width), static_cast<u64>(height));
        }
        at += static_cast<std::size_t>(size);
    }
    return unreadable(ImageFormat::exr);
}

// --- JPEG: the frame size and the number of scans ------------------------------

bool is_frame_marker(unsigned char m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

ImageHeader jpeg(const Bytes& b) {
    ImageHeader h;
    h.format = ImageFormat::jpeg;
    bool have_frame = false;
    std::size_t at = 2;
    while (at < b.size()) {
        if (b.at(at) != 0xFF) {
            ++at;  // stray byte between segments: libjpeg skips them too
            continue;
        }
        while (at < b.size() && b.at(at) == 0xFF) ++at;
        if (at >= b.size()) break;
        const unsigned char marker = b.at(at++);
        if (marker == 0xD9) break;                                                   // end of image
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (!b.has(at, 2)) break;
        const auto length = static_cast<std::size_t>(b.be(at, 2));
        if (length < 2) break;
        if (is_frame_marker(marker) && !have_frame && b.has(at, 7)) {
            h.height = b.be(at + 3, 2);
            h.width = b.be(at + 5, 2);
            have_frame = true;
        }
        at += length;
        if (marker == 0xDA) {
            ++h.jpeg_scans;
            // Entropy-coded data runs to the next marker other than a stuffed
            // zero or a restart marker.
            while (at + 1 < b.size()) {
                if (b.at(at) == 0xFF && b.at(at + 1) != 0x00 && !(b.at(at + 1) >= 0xD0 && b.at(at + 1) <= 0xD7) &&
                    b.at(at + 1) != 0xFF) {
                    break;
                }
                ++at;
            }
            if (at + 1 >= b.size()) break;
        }
    }
    h.readable = have_frame && h.width > 0 && h.height > 0;
    return h;
}

// --- Radiance RGBE ---------------------------------------------------------

// Lines as fgets into a 128-byte buffer gives them: at most 127 characters,
// the newline kept.
class Lines {
public:
    Lines(const Bytes& b) : b_(b) {}
    bool next(std::string& line) {
        line.clear();
        if (pos_ >= b_.size()) return false;
        while (pos_ < b_.size() && line.size() < 127) {
            const char c = static_cast<char>(b_.at(pos_++));
            line += c;
            if (c == '\n') break;
        }
        return true;
    }
    std::size_t position() const { return pos_; }

private:
    const Bytes& b_;
    std::size_t pos_ = 0;
};

// Whether the run-length reader of OpenCV's Radiance decoder reads
// width x height pixels from the bytes at `at` without an error, which
// it raises as an exception after the file was opened (and so left open).
bool rgbe_pixels_complete(const Bytes& b, std::size_t at, u64 width, u64 height) {
    const auto remaining = [&] { return static_cast<u64>(b.size() - at); };
    if (width < 8 || width > 0x7fff) return remaining() / 4 >= width * height;
    for (u64 lines = height; lines > 0; --lines) {
        if (remaining() < 4) return false;
        const unsigned char r = b.at(at), g = b.at(at + 1), c = b.at(at + 2), e = b.at(at + 3);
        at += 4;
        if (r != 2 || g != 2 || (c & 0x80) != 0) return remaining() / 4 >= width * lines - 1;  // flat from here on
        if ((static_cast<u64>(c) << 8 | e) != width) return false;
        for (int channel = 0; channel < 4; ++channel) {
            u64 filled = 0;
            while (filled < width) {
                if (remaining() < 2) return false;
                const unsigned char code = b.at(at);
                at += 2;
                u64 count = code > 128 ? code - 128u : code;
                if (count == 0 || count > width - filled) return false;
                filled += count;
                if (code <= 128 && count > 1) {
                    if (remaining() < count - 1) return false;
                    at += static_cast<std::size_t>(count - 1);
                }
            }
        }
    }
    return true;
}

ImageHeader hdr(const Bytes& b) {
    Lines lines(b);
    std::string line;
    if (!lines.next(line)) return unreadable(ImageFormat::hdr);
    bool has_format = false;
    for (;;) {
        if (!lines.next(line)) return unreadable(ImageFormat::hdr);
        if (line[0] == '\n') break;
        if (line[0] == '#') continue;
        if (std::strcmp(line.c_str(), "FORMAT=32-bit_rle_rgbe\n") == 0) has_format = true;
    }
    if (!has_format || !lines.next(line)) return unreadable(ImageFormat::hdr);
    int width = 0, height = 0;
    if (std::sscanf(line.c_str(), "-Y %d +X %d", &height, &width) < 2 || width <= 0 || height <= 0) {
        return unreadable(ImageFormat::hdr);
    }
    ImageHeader h = sized(ImageFormat::hdr, static_cast<u64>(width), static_cast<u64>(height));
    // The reader counts pixels in an int; sizes beyond it are never decoded.
    h.readable = h.width * h.height <= 0x7fffffffu &&
                 rgbe_pixels_complete(b, lines.position(), h.width, h.height);
    return h;
}

bool netpbm_space(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

ImageFormat sniff_format(const unsigned char* data, std::size_t size) {
    const Bytes b(data, size);
    if (b.equals(0, "BM", 2)) return ImageFormat::bmp;
    if (b.equals(0, "#?RGBE", 6) || b.equals(0, "#?RADIANCE", 10)) return ImageFormat::hdr;
    if (b.equals(0, "\xff\xd8\xff", 3)) return ImageFormat::jpeg;
    if (size >= 32 && b.equals(0, "RIFF", 4) && b.equals(8, "WEBP", 4)) return ImageFormat::webp;
    if (b.equals(0, "\x59\xa6\x6a\x95", 4)) return ImageFormat::sun_raster;
    if (size >= 3 && b.at(0) == 'P' && netpbm_space(b.at(2))) {
        if (b.at(1) >= '1' && b.at(1) <= '6') return ImageFormat::pxm;
        if (b.at(1) == '7') return ImageFormat::pam;
        if (b.at(1) == 'F' || b.at(1) == 'f') return ImageFormat::pfm;
    }
    if (b.equals(0, "II*\0", 4) || b.equals(0, "MM\0*", 4) || b.equals(0, "II+\0", 4) || b.equals(0, "MM\0+", 4)) {
        return ImageFormat::tiff;
    }
    if (b.equals(0, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
    if (b.equals(128, "DICM", 4)) return ImageFormat::dicom;
    if (b.equals(0, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12) || b.equals(0, "\xff\x4f\xff\x51", 4)) {
        return ImageFormat::jpeg2000;
    }
    if (b.equals(0, "\x76\x2f\x31\x01", 4)) return ImageFormat::exr;
    return ImageFormat::unknown;
}

ImageHeader read_image_header(const unsigned char* data, std::size_t size) {
    const Bytes b(data, size);
    switch (sniff_format(data, size)) {
        case ImageFormat::bmp: return bmp(b);
        case ImageFormat::hdr: return hdr(b);
        case ImageFormat::jpeg: return jpeg(b);
        case ImageFormat::webp: return webp(b);
        case ImageFormat::sun_raster: return sun_raster(b);
        case ImageFormat::pxm: return netpbm(b, ImageFormat::pxm);
        case ImageFormat::pam: return pam(b);
        case ImageFormat::pfm: return netpbm(b, ImageFormat::pfm);
        case ImageFormat::tiff: return tiff(b);
        case ImageFormat::png: return png(b);
        case ImageFormat::dicom: return dicom_header(data, size);
        case ImageFormat::jpeg2000: return b.at(0) == 0xff ? j2k_codestream(b, 0) : jp2(b);
        case ImageFormat::exr: return exr(b);
        case ImageFormat::unknown: break;
    }
    return ImageHeader{};
}

}  // namespace image_io
