// Which PAM layouts OpenCV's decoder reads soundly as one gray channel.
#pragma once

#include "image_io/image_header.hpp"

namespace image_io {

// Whether cv::imread(path, IMREAD_GRAYSCALE) of a PAM file with this header's
// DEPTH, MAXVAL and TUPLTYPE gives the file's gray values without writing past
// the image. A single gray channel of MAXVAL 2 or more is read as it stands, and
// DEPTH 3 RGB through OpenCV's colour conversion. OpenCV 4.6 gets the rest
// wrong: its fallback conversion to one channel writes three bytes a pixel
// while stepping over the file's samples, so a gray+alpha file (DEPTH 2)
// writes up to half a row past the end of the image and reads half its pixels;
// other DEPTHs, and RGB of a DEPTH other than 3, give misplaced samples; and
// MAXVAL 1 (BLACKANDWHITE, one byte a sample) is read as if the samples were
// packed bits. These layouts are trusted only when the decoder of this process
// reads small probe files of them correctly, into memory with room to spare
// past the image that is checked afterwards; each probe runs once.
bool pam_layout_trusted(const ImageHeader& header);

}  // namespace image_io
