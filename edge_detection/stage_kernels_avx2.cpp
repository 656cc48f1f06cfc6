// The AVX2 table. Only the code below the target pragma uses AVX2, and all of it
// has internal linkage, so nothing compiled here replaces a shared inline function.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "edge_detection/stage_kernels.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include "edge_detection/lanes_scalar.hpp"
#include "edge_detection/lanes_avx2.hpp"
#include "edge_detection/stage_kernels_body.hpp"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace edge_detection::detail {

const StageKernels avx2_stage_kernels = stage_kernels_of<Avx2Lanes>();

}  // namespace edge_detection::detail
