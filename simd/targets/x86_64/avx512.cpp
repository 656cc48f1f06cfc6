// The avx512 target. Sixteen floats at a time with AVX-512 (F, BW, DQ and VL).
#define SARNOVIX_TARGET avx512
#define SARNOVIX_TARGET_FEATURES "avx512f,avx512bw,avx512dq,avx512vl"

#include <immintrin.h>

#include <cstdint>

#include "simd/dispatch.hpp"
#include "simd/lanes_scalar.hpp"
#include "simd/target_begin.hpp"

namespace simd::avx512 {
namespace {

struct Avx512Lanes {
    using F = __m512;
    using M = __mmask16;
    using Tail = ScalarOps<true>;
    static constexpr int width = 16;
    static constexpr int vector_registers = 32;

    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F broadcast(float v) { return _mm512_set1_ps(v); }
    // Fixed operand order, so that of two NaNs the left one survives (see lanes_scalar.hpp).
    static F add(F a, F b) {
        asm("vaddps %1, %0, %0" : "+v"(a) : "vm"(b));
        return a;
    }
    static F mul(F a, F b) {
        F r;
        asm("vmulps %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
        return r;
    }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F sqrt(F a) { return _mm512_sqrt_ps(a); }
    static F abs(F a) { return _mm512_abs_ps(a); }
    // The 16 bytes of lanes that hold whole numbers from 0 to 255.
    static void store_bytes(std::uint8_t* p, F v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(v)));
    }
    // maxps returns its second operand unless the first is greater: v > m ? v : m per lane.
    static F keep_greater(F v, F m) { return _mm512_max_ps(v, m); }
    static float fold_greater(F m, float running) {
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, m);
        for (float v : lanes) running = v > running ? v : running;
        return running;
    }
    static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static M either(M a, M b) { return static_cast<M>(a | b); }
    static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
    static std::uint32_t bits(M m) { return m; }
    static M from_bits(std::uint32_t b) { return static_cast<M>(b); }

    // The last columns of a row: the first n (0 < n < 16) lanes, the others
    // neither read nor written.
    static constexpr bool left_nan_always_wins = kLeftNanAlwaysWins;
    static constexpr bool masked_tail = true;
    static M first_lanes(int n) { return static_cast<M>((1u << n) - 1); }
    static F load_first(const float* p, M lanes) { return _mm512_maskz_loadu_ps(lanes, p); }
    static void store_first(float* p, F v, M lanes) { _mm512_mask_storeu_ps(p, lanes, v); }
    static F keep_greater_first(F v, F m, M lanes) { return _mm512_mask_max_ps(m, lanes, v, m); }
    static void store_bytes_first(std::uint8_t* p, F v, M lanes) {
        _mm512_mask_cvtepi32_storeu_epi8(p, lanes, _mm512_cvttps_epi32(v));
    }
};

// Avx512Lanes whose loads are instructions of their own: the empty asm takes
// the loaded value in a register, so no load is folded into the compare that
// reads it. The suppression's nine compares a vector ran 1.6 to 1.7 times
// slower with their loads folded (a compare into a mask register that waits
// for memory, on an AMD EPYC) once the image no longer fit the caches.
struct Avx512SeparateLoads : Avx512Lanes {
    static F load(const float* p) {
        F r = _mm512_loadu_ps(p);
        asm("" : "+v"(r));
        return r;
    }
};

}  // namespace
}  // namespace simd::avx512

#include "simd/target_end.hpp"
#include "simd/kernel_table-inl.hpp"

namespace simd::avx512 {
namespace {

// Outside the target region: runs before anything is known about the processor.
bool supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

// The kernels over Avx512Lanes, the suppressions' over Avx512SeparateLoads.
constexpr Kernels avx512_kernels() {
    Kernels k = kernels_of<Avx512Lanes>();
    k.suppress = &suppress<Avx512SeparateLoads>;
    k.suppress_scaled = &suppress_scaled<Avx512SeparateLoads>;
    return k;
}

}  // namespace

extern constinit const Target target = {"avx512", 2, &supported, avx512_kernels()};

}  // namespace simd::avx512
