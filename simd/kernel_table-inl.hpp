// The kernel table of the target being compiled, over its lane type V (see
// simd/lanes_scalar.hpp for what a lane type provides).
#pragma once

#include "simd/kernels.hpp"
#include "simd/stage_kernels-inl.hpp"
#include "simd/widen_bytes-inl.hpp"
#include "simd/target_begin.hpp"

namespace simd::SARNOVIX_TARGET {
namespace {

template <class V>
constexpr Kernels kernels_of() {
    return Kernels{&correlate<V>, &gradient_magnitude<V>, &gradient_magnitude_direction<V>, &scale<V>,
                   &suppress<V>,  &suppress_scaled<V>,    &thin_scaled<V>,                  &threshold<V>,
                   &classify<V>,  &mark<V>,               &widen_bytes};
}

}  // namespace
}  // namespace simd::SARNOVIX_TARGET

#include "simd/target_end.hpp"
