// The two 3x3 Sobel kernels, row-major: gx correlates with the horizontal
// differences, gy with the vertical ones.
#pragma once

namespace edge_detection {

inline constexpr float kSobelHorizontal[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
inline constexpr float kSobelVertical[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};

}  // namespace edge_detection
