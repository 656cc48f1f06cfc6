// What an image file declares about itself, read from its first bytes before
// any decoder sees it: the format OpenCV will pick, the size, and whether the
// file is one that the decoder can read without running into its known faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace image_io {

// In the order OpenCV tries its decoders, so that the first match is the
// decoder OpenCV picks.
enum class ImageFormat {
    unknown, bmp, hdr, jpeg, webp, sun_raster, pxm, pam, pfm, tiff, png, dicom, jpeg2000, exr,
};

struct ImageHeader {
    ImageFormat format = ImageFormat::unknown;
    // False when the size cannot be read, or the file is one that must not
    // reach its decoder (see read_image_header).
    bool readable = false;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t jpeg_scans = 0;  // start-of-scan markers of a JPEG file
    // A PAM file's DEPTH (samples per pixel) and MAXVAL, and whether the first
    // word of each of its TUPLTYPE values is RGB (true when it has none).
    std::uint64_t pam_depth = 0;
    std::uint64_t pam_maxval = 0;
    bool pam_tuple_types_rgb = true;
};

// The decoder OpenCV would choose for these bytes, by the same signatures.
ImageFormat sniff_format(const unsigned char* data, std::size_t size);

// The format and declared size. A file is also marked unreadable when its
// decoder would read memory it never wrote or stop half way and keep what it
// opened: a Radiance file whose header or run-length data ends early or is
// malformed, a DICOM file with several frames, or whose uncompressed pixel
// data is shorter than the image, and a JPEG 2000 file with more than four
// components.
ImageHeader read_image_header(const unsigned char* data, std::size_t size);

}  // namespace image_io
