// The AVX-512 table. Only the code below the target pragma uses AVX-512, and all
// of it has internal linkage, so nothing compiled here replaces a shared inline function.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "edge_detection/stage_kernels.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
#endif
// GCC 12 takes the deliberately undefined pass-through operand of some AVX-512
// intrinsics for an uninitialised variable.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "edge_detection/lanes_scalar.hpp"
#include "edge_detection/lanes_avx512.hpp"
#include "edge_detection/stage_kernels_body.hpp"
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace edge_detection::detail {

const StageKernels avx512_stage_kernels = stage_kernels_of<Avx512Lanes>();

}  // namespace edge_detection::detail
