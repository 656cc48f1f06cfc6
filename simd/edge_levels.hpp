// The three edge levels of double_threshold and hysteresis: strong when x >= high,
// weak when below high but x >= low, none otherwise (high is tested first; every
// comparison with NaN is false).
#pragma once

namespace simd {

inline constexpr float kStrongEdge = 255.0f;
inline constexpr float kWeakEdge = 50.0f;
inline constexpr float kNoEdge = 0.0f;

}  // namespace simd
