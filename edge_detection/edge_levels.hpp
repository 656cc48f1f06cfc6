// The three edge levels and the rule that assigns them.
#pragma once

namespace edge_detection {

inline constexpr float kStrongEdge = 255.0f;
inline constexpr float kWeakEdge = 50.0f;
inline constexpr float kNoEdge = 0.0f;

// Strong when x >= high, weak when below high but x >= low, none otherwise.
// high is tested first; every comparison with NaN is false.
inline float edge_level(float x, float low, float high) {
    if (x >= high) return kStrongEdge;
    if (x >= low) return kWeakEdge;
    return kNoEdge;
}

}  // namespace edge_detection
