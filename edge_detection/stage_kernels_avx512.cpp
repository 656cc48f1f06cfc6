// The AVX-512 table. Only the code below the target pragma uses AVX-512, and all
// of it has internal linkage, so nothing compiled here replaces a shared inline function.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "edge_detection/stage_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
// GCC 12 takes the deliberately undefined pass-through operand of some AVX-512
// intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "edge_detection/lanes_scalar.hpp"
#include "edge_detection/lanes_avx512.hpp"
#include "edge_detection/stage_kernels_body.hpp"
#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace edge_detection::detail {

const StageKernels avx512_stage_kernels = stage_kernels_of<Avx512Lanes>();

}  // namespace edge_detection::detail
