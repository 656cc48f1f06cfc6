// One float at a time: the plain reference arithmetic, and the tail of every vector loop.
// Per-target code: compiled in the namespace and region of the target including it.
//
// NaN operands: when both operands of an addition or a multiplication are NaN, the
// result is the left operand's NaN (quieted), as x86 gives for its first source
// operand. The compiler may swap the operands of a commutative operation, which
// would make the surviving NaN depend on register allocation, so add and mul are
// written as single instructions with a fixed operand order, on every path
// (AArch64's fadd and fmul also keep the left operand's NaN when both are quiet).
#pragma once

#include <cmath>
#include <cstdint>

#include "simd/target_begin.hpp"

namespace simd::SARNOVIX_TARGET {
namespace {

// Whether, of two NaN operands, the left one comes out (quieted) even when only
// the right one is signalling: so on x86. AArch64 gives a signalling NaN
// precedence, so there a multiplication by 1 that quiets a signalling NaN can
// change which NaN comes out of the next addition.
#if defined(__x86_64__)
inline constexpr bool kLeftNanAlwaysWins = true;
#else
inline constexpr bool kLeftNanAlwaysWins = false;
#endif

// The processor's floating-point registers (xmm0 to xmm15 without AVX-512;
// AArch64's v0 to v31).
#if defined(__x86_64__)
inline constexpr int kFloatRegisters = 16;
#else
inline constexpr int kFloatRegisters = 32;
#endif

// Vex: use the VEX-encoded instructions, inside AVX code (mixing legacy SSE
// instructions into AVX code costs a state transition).
template <bool Vex>
struct ScalarOps {
    using F = float;
    using M = bool;
    using Tail = ScalarOps;
    static constexpr int width = 1;
    static constexpr int vector_registers = kFloatRegisters;

    static F load(const float* p) { return *p; }
    static void store(float* p, F v) { *p = v; }
    static F broadcast(float v) { return v; }
#if defined(__x86_64__)
    static F add(F a, F b) {
        if constexpr (Vex) {
            asm("vaddss %1, %0, %0" : "+x"(a) : "xm"(b));
        } else {
            asm("addss %1, %0" : "+x"(a) : "xm"(b));
        }
        return a;
    }
    static F mul(F a, F b) {
        if constexpr (Vex) {
            F r;
            asm("vmulss %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
            return r;
        } else {
            asm("mulss %1, %0" : "+x"(a) : "xm"(b));
            return a;
        }
    }
#elif defined(__aarch64__)
    static F add(F a, F b) {
        F r;
        asm("fadd %s0, %s1, %s2" : "=w"(r) : "w"(a), "w"(b));
        return r;
    }
    static F mul(F a, F b) {
        F r;
        asm("fmul %s0, %s1, %s2" : "=w"(r) : "w"(a), "w"(b));
        return r;
    }
#else
#error "add and mul need a fixed operand order on this processor: write them for it"
#endif
    // Not commutative, so its operands stay in order as written.
    static F sub(F a, F b) { return a - b; }
    static F sqrt(F a) { return std::sqrt(a); }
    // a with its sign cleared (NaN stays NaN).
    static F abs(F a) { return std::fabs(a); }
    // The byte of v, a whole number from 0 to 255.
    static void store_bytes(std::uint8_t* p, F v) { *p = static_cast<std::uint8_t>(v); }
    // v when v > m, else m (so a NaN v never replaces m).
    static F keep_greater(F v, F m) { return v > m ? v : m; }
    static float fold_greater(F m, float running) { return m > running ? m : running; }
    static M ge(F a, F b) { return a >= b; }
    static M gt(F a, F b) { return a > b; }
    static M both(M a, M b) { return a && b; }
    static M either(M a, M b) { return a || b; }
    static F select(M m, F a, F b) { return m ? a : b; }
    static std::uint32_t bits(M m) { return m ? 1u : 0u; }
    // The mask whose lane k is set where bit k of b is (the inverse of bits).
    static M from_bits(std::uint32_t b) { return (b & 1u) != 0; }

    static constexpr bool masked_tail = false;
    static constexpr bool left_nan_always_wins = kLeftNanAlwaysWins;
};

using ScalarLanes = ScalarOps<false>;

}  // namespace
}  // namespace simd::SARNOVIX_TARGET

#include "simd/target_end.hpp"
