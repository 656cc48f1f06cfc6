// The two 3x3 Sobel kernels, row-major: gx correlates with the horizontal
// differences, gy with the vertical ones. Not inline: each file has its own
// copy (internal linkage), so that the per-target objects of simd/ export no
// symbol for them.
#pragma once

namespace simd {

constexpr float kSobelHorizontal[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
constexpr float kSobelVertical[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};

}  // namespace simd
