// The line through a pixel that its gradient (gx, gy) runs along, quantised to
// one of four, as the thin suppression reads it: one byte per pixel. With
// ax = |gx| and ay = |gy| (the sign cleared; single precision, the products rounded):
//   along the row        when ax * kTan22 > ay             (within 22.5 degrees of horizontal)
//   along the column     otherwise, when ay > ax * kTan67  (within 22.5 degrees of vertical)
//   along a diagonal     otherwise: the main one (up-left to down-right) when
//                        s >= 0, s being gy where gx >= 0 and 0 - gy elsewhere
//                        (a NaN gx included); else the anti-diagonal (up-right
//                        to down-left)
// gx grows to the right and gy downwards, so a gradient with gx and gy of one
// sign runs along the main diagonal. Every comparison with NaN is false.
#pragma once

#include <cstdint>

namespace simd {

inline constexpr std::uint8_t kAlongRow = 0;
inline constexpr std::uint8_t kAlongMainDiagonal = 1;
inline constexpr std::uint8_t kAlongColumn = 2;
inline constexpr std::uint8_t kAlongAntiDiagonal = 3;

// tan(22.5 degrees) = sqrt(2) - 1 and tan(67.5 degrees) = sqrt(2) + 1, rounded to single precision.
inline constexpr float kTan22 = 0.414213562373095048801688724f;
inline constexpr float kTan67 = 2.414213562373095048801688724f;

// The thin suppression compares values on the scale of the Sobel stage (its
// maximum 255) and takes two that differ by no more than this for a tie: the
// rounding of the blur (its weights are not exact in single precision) gives a
// smooth ramp's magnitudes a spread of a few hundredths on that scale, up to
// about 0.16 for a ramp of 0.05 levels a pixel at level 100, which would
// otherwise make every rounding bump a maximum. A pixel x is kept when
// x - kThinTie > the neighbour met first and x + kThinTie >= the other one.
inline constexpr float kThinTie = 0.25f;

}  // namespace simd
