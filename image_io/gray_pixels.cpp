#include "image_io/gray_pixels.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace image_io {

float FloatImageView::at(std::ptrdiff_t i, std::ptrdiff_t j) const {
    float v;
    std::memcpy(&v, base + i * row_stride + j * col_stride, sizeof v);
    return v;
}

namespace {

// The byte of v clamped to 0..255 (NaN as 0) and truncated, and whether that
// byte is v itself; the conversion to int is of a value already in range.
struct ClampedByte {
    std::uint8_t byte;
    bool exact;
};
inline ClampedByte clamp_byte(float v) {
    float c = v > 0.0f ? v : 0.0f;
    c = c < 255.0f ? c : 255.0f;
    const int k = static_cast<int>(c);
    // & rather than &&: both comparisons are made, with no branch between them.
    return {static_cast<std::uint8_t>(k), static_cast<bool>((c == v) & (static_cast<float>(k) == c))};
}

#if defined(__SSE2__)
// clamp_byte of 16 adjacent floats at once (maxps and minps pick as its
// comparisons do: a NaN or a value not above 0 gives 0); true when all 16 are
// exact.
inline bool clamp_16_bytes(const char* floats, std::uint8_t* out) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    __m128 exact = _mm_castsi128_ps(_mm_set1_epi32(-1));
    __m128i k[4];
    for (int q = 0; q < 4; ++q) {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(floats) + 4 * q);
        const __m128 c = _mm_min_ps(_mm_max_ps(v, zero), top);
        k[q] = _mm_cvttps_epi32(c);
        exact = _mm_and_ps(exact, _mm_and_ps(_mm_cmpeq_ps(c, v), _mm_cmpeq_ps(_mm_cvtepi32_ps(k[q]), c)));
    }
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(k[0], k[1]), _mm_packs_epi32(k[2], k[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    return _mm_movemask_ps(exact) == 0xF;
}
#endif

// Rows of adjacent floats: each row converted whole, and searched for the
// first value refused only when it holds one.
bool adjacent_rows(const FloatImageView& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    for (std::ptrdiff_t i = 0; i < in.rows; ++i) {
        const char* row = in.base + i * in.row_stride;
        unsigned all_exact = 1;
        std::ptrdiff_t j = 0;
#if defined(__SSE2__)
        for (; j + 16 <= in.cols; j += 16) {
            all_exact &= static_cast<unsigned>(clamp_16_bytes(row + j * static_cast<std::ptrdiff_t>(sizeof(float)), out + j));
        }
#endif
        for (; j < in.cols; ++j) {
            float v;
            std::memcpy(&v, row + j * static_cast<std::ptrdiff_t>(sizeof(float)), sizeof v);
            const ClampedByte b = clamp_byte(v);
            out[j] = b.byte;
            all_exact &= static_cast<unsigned>(b.exact);
        }
        if (conversion == Conversion::kExact && !all_exact) {
            for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
                const float v = in.at(i, j);
                if (!clamp_byte(v).exact) {
                    refused = {i, j, v};
                    return false;
                }
            }
        }
        out += in.cols;
    }
    return true;
}

// Any other layout, a value at a time, stopping at the first one refused.
bool strided_rows(const FloatImageView& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    for (std::ptrdiff_t i = 0; i < in.rows; ++i) {
        for (std::ptrdiff_t j = 0; j < in.cols; ++j) {
            const float v = in.at(i, j);
            const ClampedByte b = clamp_byte(v);
            *out++ = b.byte;
            if (conversion == Conversion::kExact && !b.exact) {
                refused = {i, j, v};
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool gray_pixels(const FloatImageView& in, Conversion conversion, std::uint8_t* out, RefusedValue& refused) {
    if (in.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) return adjacent_rows(in, conversion, out, refused);
    return strided_rows(in, conversion, out, refused);
}

}  // namespace image_io
