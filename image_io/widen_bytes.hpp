// Bytes to floats, one row of an 8-bit image at a time.
#pragma once

#include <cstdint>

#include "tensor/simd_path.hpp"

namespace image_io {

// out[j] = in[j] as a float (exact: 0 to 255), for j < n, with the given path.
void widen_bytes(const std::uint8_t* in, int n, float* out, tensor::SimdPath path);

// The same with the path in use.
inline void widen_bytes(const std::uint8_t* in, int n, float* out) {
    widen_bytes(in, n, out, tensor::active_simd_path());
}

}  // namespace image_io
