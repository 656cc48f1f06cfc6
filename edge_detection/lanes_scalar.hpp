// One float at a time: the plain reference arithmetic, and the tail of every vector loop.
// Included inside a vector target region too, so everything here has internal linkage.
#pragma once

#include <cmath>
#include <cstdint>

namespace edge_detection {
namespace {

struct ScalarLanes {
    using F = float;
    using M = bool;
    static constexpr int width = 1;

    static F load(const float* p) { return *p; }
    static void store(float* p, F v) { *p = v; }
    static F broadcast(float v) { return v; }
    static F add(F a, F b) { return a + b; }
    static F mul(F a, F b) { return a * b; }
    static F sqrt(F a) { return std::sqrt(a); }
    // v when v > m, else m (so a NaN v never replaces m).
    static F keep_greater(F v, F m) { return v > m ? v : m; }
    static float fold_greater(F m, float running) { return m > running ? m : running; }
    static M ge(F a, F b) { return a >= b; }
    static M both(M a, M b) { return a && b; }
    static M either(M a, M b) { return a || b; }
    static F select(M m, F a, F b) { return m ? a : b; }
    static std::uint32_t bits(M m) { return m ? 1u : 0u; }
    static M from_bits(std::uint32_t b) { return (b & 1u) != 0; }
};

}  // namespace
}  // namespace edge_detection
