// The avx2 target. Eight floats at a time with AVX2.
#define SARNOVIX_TARGET avx2
#define SARNOVIX_TARGET_FEATURES "avx2"

#include <immintrin.h>

#include <cstdint>

#include "simd/dispatch.hpp"
#include "simd/lanes_scalar.hpp"
#include "simd/target_begin.hpp"

namespace simd::avx2 {
namespace {

struct Avx2Lanes {
    using F = __m256;
    using M = __m256;
    using Tail = ScalarOps<true>;
    static constexpr int width = 8;
    static constexpr int vector_registers = 16;

    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F broadcast(float v) { return _mm256_set1_ps(v); }
    // v in every lane, read from memory at this point of the code every time:
    // volatile, so that a loop does not broadcast it once before it starts and
    // keep it in a register (or spill it to the stack) throughout.
    static F broadcast_each_use(const float& v) {
        F r;
        asm volatile("vbroadcastss %1, %0" : "=x"(r) : "m"(v));
        return r;
    }
    // Fixed operand order, so that of two NaNs the left one survives (see lanes_scalar.hpp).
    // Three operands: a stays where it is (a block's zero start, for one, feeds
    // several sums without a copy for each).
    static F add(F a, F b) {
        F r;
        asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
    }
    static F mul(F a, F b) {
        F r;
        asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
    }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // The 8 bytes of lanes that hold whole numbers from 0 to 255.
    static void store_bytes(std::uint8_t* p, F v) {
        const __m256i words = _mm256_cvttps_epi32(v);
        const __m128i halves = _mm_packs_epi32(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(halves, halves));
    }
    // maxps returns its second operand unless the first is greater: v > m ? v : m per lane.
    static F keep_greater(F v, F m) { return _mm256_max_ps(v, m); }
    static float fold_greater(F m, float running) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, m);
        for (float v : lanes) running = v > running ? v : running;
        return running;
    }
    static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static M both(M a, M b) { return _mm256_and_ps(a, b); }
    static M either(M a, M b) { return _mm256_or_ps(a, b); }
    static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    static std::uint32_t bits(M m) { return static_cast<std::uint32_t>(_mm256_movemask_ps(m)); }
    static M from_bits(std::uint32_t b) {
        const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(b)), lane_bits);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane_bits));
    }

    // No masked loads: the last columns of a row are one more full vector that
    // ends at the row's end and recomputes the columns it shares with the one before.
    static constexpr bool left_nan_always_wins = kLeftNanAlwaysWins;
    static constexpr bool masked_tail = false;
};

}  // namespace
}  // namespace simd::avx2

#include "simd/target_end.hpp"
#include "simd/kernel_table-inl.hpp"

namespace simd::avx2 {
namespace {

// Outside the target region: runs before anything is known about the processor.
bool supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

extern constinit const Target target = {"avx2", 1, &supported, kernels_of<Avx2Lanes>()};

}  // namespace simd::avx2
