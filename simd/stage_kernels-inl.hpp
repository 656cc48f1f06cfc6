// The stage loops, written once over a lane type V (ScalarLanes, Avx2Lanes or
// Avx512Lanes) and instantiated by each file of simd/targets/ in its own target
// region and namespace. A lane type computes V::width neighbouring outputs at
// once, each with exactly the scalar operations of one output. What is left of a
// row after the last full vector is one more vector: masked to the remaining
// lanes where the lane type has masked loads (V::masked_tail), else a full vector
// ending at the row's end, which recomputes the same bits for the columns it
// shares with the vector before. Only rows narrower than one vector go one float
// at a time, with V::Tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/edge_levels.hpp"
#include "simd/gradient_direction.hpp"
#include "simd/sobel_kernels.hpp"
#include "simd/target_begin.hpp"

namespace simd::SARNOVIX_TARGET {
namespace {

// s + x * w for a weight w that the compiler knows. Where the lanes keep the
// left NaN of two, the weights 1, -1, 2 and -2 need no multiplication: x * 1 is
// x, x * -1 is -x and x * 2 is x + x, each exactly (negation and doubling round
// alike, also into infinity), s + -y is s - y, and a NaN x comes out of either
// form as the same quiet NaN. Every other weight is multiplied, 0 included
// (x * 0 is NaN for an infinite x and -0 for a negative one); equal products
// are made once.
template <class V>
inline typename V::F add_product(typename V::F s, typename V::F x, float w) {
    if constexpr (V::left_nan_always_wins) {
        if (w == 1.0f) return V::add(s, x);
        if (w == -1.0f) return V::sub(s, x);
        if (w == 2.0f) return V::add(s, V::add(x, x));
        if (w == -2.0f) return V::sub(s, V::add(x, x));
    }
    return V::add(s, V::mul(x, V::broadcast(w)));
}

// Access to whole vectors, or to their first lanes only (the others read as 0,
// are not written and do not take part in a maximum).
template <class V>
struct FullLoad {
    typename V::F operator()(const float* p) const { return V::load(p); }
    void store(float* p, typename V::F v) const { V::store(p, v); }
    typename V::F keep_greater(typename V::F v, typename V::F m) const { return V::keep_greater(v, m); }
    void store_bytes(std::uint8_t* p, typename V::F v) const { V::store_bytes(p, v); }
};
template <class V>
struct FirstLanesLoad {
    typename V::M lanes;
    typename V::F operator()(const float* p) const { return V::load_first(p, lanes); }
    void store(float* p, typename V::F v) const { V::store_first(p, v, lanes); }
    typename V::F keep_greater(typename V::F v, typename V::F m) const { return V::keep_greater_first(v, m, lanes); }
    void store_bytes(std::uint8_t* p, typename V::F v) const { V::store_bytes_first(p, v, lanes); }
};

// How the correlation with weights known at run time blocks its outputs on
// lanes of V. With 32 vector registers (AVX-512) a block of 4 rows x 2 vectors
// of sums is computed with the weights broadcast once before the loop over a
// row's blocks, most of them held in registers. With 16 (AVX2) the 25 weights
// of a 5x5 kernel cannot stay beside 8 sums: such a loop spills sums, inputs
// and weights to the stack at every pass. There the weights are streamed: each
// is broadcast from memory where it is used (V::broadcast_each_use), once for
// all the block's vectors of its input, and the loop holds only the sums, the
// inputs of one kernel column, one weight and one product (4 x 2 + 2 + 1 + 1
// registers; a single row takes 4 vectors, 4 + 4 + 1 + 1, instead of 8).
template <class V>
struct CorrelateBlocking {
    static constexpr bool streamed_weights = V::width > 1 && V::vector_registers < 32;
    static constexpr int rows = V::width == 1 ? 1 : 4;
    // Vectors of a block of r rows.
    static constexpr int vectors(int r) {
        if (V::width == 1) return 1;
        return streamed_weights && r == 1 ? 4 : 8 / r;
    }
};

// Correlation of R output rows by U neighbouring vectors, the first at `at`: for
// every output, sum = 0, then sum = sum + x * w over kernel rows outer and kernel
// columns inner. Input rows are visited top to bottom, so each output row meets
// its kernel rows in order while the R rows share every load. KH and KW fix the
// kernel size at compile time; 0 takes kh and kw.
template <class V, int KH, int KW, int R, int U, class Load = FullLoad<V>>
inline void correlate_vectors(const float* at, std::ptrdiff_t stride, const float* w, int kh, int kw,
                              typename V::F (&sum)[R][U], Load load = {}) {
    const int rows = KH > 0 ? KH : kh;
    const int cols = KW > 0 ? KW : kw;
    // Unrolled in full for the fixed sizes, so that every sum stays in a register.
    for (int q = 0; q < R; ++q) {
        for (int u = 0; u < U; ++u) sum[q][u] = V::broadcast(0.0f);
    }
    if constexpr (CorrelateBlocking<V>::streamed_weights) {
        // The U vectors of an input first, then each weight for all of them.
        // Two pointers that the compiler takes for new values (empty volatile
        // asm): w at every block, else it computes the weights' addresses once
        // before the loop and holds them in general registers, which do not
        // fit; and each input row one stride after the one before, else it
        // keeps a pointer per row across the loop.
        asm volatile("" : "+r"(w));
        const float* row = at;
#pragma GCC unroll 16
        for (int t = 0; t < rows + R - 1; ++t) {
            if (t > 0) row += stride;
            asm volatile("" : "+r"(row));
#pragma GCC unroll 16
            for (int l = 0; l < cols; ++l) {
                typename V::F x[U];
#pragma GCC unroll 16
                for (int u = 0; u < U; ++u) x[u] = load(row + u * V::width + l);
#pragma GCC unroll 16
                for (int q = 0; q < R; ++q) {
                    const int k = t - q;
                    if (k < 0 || k >= rows) continue;
                    const typename V::F weight = V::broadcast_each_use(w[k * cols + l]);
#pragma GCC unroll 16
                    for (int u = 0; u < U; ++u) sum[q][u] = V::add(sum[q][u], V::mul(x[u], weight));
                }
            }
        }
    } else {
#pragma GCC unroll 16
        for (int t = 0; t < rows + R - 1; ++t) {
            const float* row = at + t * stride;
#pragma GCC unroll 16
            for (int l = 0; l < cols; ++l) {
#pragma GCC unroll 16
                for (int u = 0; u < U; ++u) {
                    const typename V::F x = load(row + u * V::width + l);
#pragma GCC unroll 16
                    for (int q = 0; q < R; ++q) {
                        const int k = t - q;
                        if (k < 0 || k >= rows) continue;
                        sum[q][u] = V::add(sum[q][u], V::mul(x, V::broadcast(w[k * cols + l])));
                    }
                }
            }
        }
    }
}

// R output rows starting at row i.
template <class V, int KH, int KW, int R>
inline void correlate_row_block(const float* in, std::ptrdiff_t stride, const float* w, int kh, int kw,
                                float* out, std::ptrdiff_t out_stride, int out_cols) {
    // Eight sums in flight (R rows x U vectors) hide the latency of the additions
    // (a single row on AVX2: four, see CorrelateBlocking).
    constexpr int U = CorrelateBlocking<V>::vectors(R);
    int j = 0;
    for (; j + U * V::width <= out_cols; j += U * V::width) {
        typename V::F sum[R][U];
        correlate_vectors<V, KH, KW, R, U>(in + j, stride, w, kh, kw, sum);
        for (int q = 0; q < R; ++q) {
            for (int u = 0; u < U; ++u) V::store(out + q * out_stride + j + u * V::width, sum[q][u]);
        }
    }
    for (; j + V::width <= out_cols; j += V::width) {
        typename V::F sum[R][1];
        correlate_vectors<V, KH, KW, R, 1>(in + j, stride, w, kh, kw, sum);
        for (int q = 0; q < R; ++q) V::store(out + q * out_stride + j, sum[q][0]);
    }
    if constexpr (V::masked_tail) {
        if (j < out_cols) {
            const FirstLanesLoad<V> load{V::first_lanes(out_cols - j)};
            typename V::F sum[R][1];
            correlate_vectors<V, KH, KW, R, 1>(in + j, stride, w, kh, kw, sum, load);
            for (int q = 0; q < R; ++q) load.store(out + q * out_stride + j, sum[q][0]);
            j = out_cols;
        }
    } else if constexpr (V::width > 1) {
        if (j < out_cols && out_cols >= V::width) {
            j = out_cols - V::width;
            typename V::F sum[R][1];
            correlate_vectors<V, KH, KW, R, 1>(in + j, stride, w, kh, kw, sum);
            for (int q = 0; q < R; ++q) V::store(out + q * out_stride + j, sum[q][0]);
            j = out_cols;
        }
    }
    for (; j < out_cols; ++j) {
        float sum[1][1];
        for (int q = 0; q < R; ++q) {
            correlate_vectors<typename V::Tail, KH, KW, 1, 1>(in + q * stride + j, stride, w, kh, kw, sum);
            out[q * out_stride + j] = sum[0][0];
        }
    }
}

template <class V, int KH, int KW>
void correlate_rows(const float* in, int in_cols, const float* w, int kh, int kw, float* out,
                    int out_rows, int out_cols) {
    constexpr int R = CorrelateBlocking<V>::rows;
    const std::ptrdiff_t stride = in_cols;
    const std::ptrdiff_t out_stride = out_cols;
    int i = 0;
    for (; i + R <= out_rows; i += R) {
        correlate_row_block<V, KH, KW, R>(in + i * stride, stride, w, kh, kw, out + i * out_stride,
                                          out_stride, out_cols);
    }
    for (; i < out_rows; ++i) {
        correlate_row_block<V, KH, KW, 1>(in + i * stride, stride, w, kh, kw, out + i * out_stride,
                                          out_stride, out_cols);
    }
}

template <class V>
void correlate(const float* in, int in_cols, const float* w, int kh, int kw, float* out,
               int out_rows, int out_cols) {
    if (kh == 5 && kw == 5) {
        correlate_rows<V, 5, 5>(in, in_cols, w, kh, kw, out, out_rows, out_cols);
    } else if (kh == 3 && kw == 3) {
        correlate_rows<V, 3, 3>(in, in_cols, w, kh, kw, out, out_rows, out_cols);
    } else {
        correlate_rows<V, 0, 0>(in, in_cols, w, kh, kw, out, out_rows, out_cols);
    }
}

// Bit k is bit 0 of byte k of w (the products of the multiplication land on
// distinct bits, so nothing carries).
inline std::uint32_t lane_bits(std::uint64_t w) {
    return static_cast<std::uint32_t>(((w & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
}

// The direction codes (simd/gradient_direction.hpp) of (gx, gy), lane by lane,
// as the floats 0 to 3.
template <class V>
inline typename V::F direction_codes(typename V::F gx, typename V::F gy) {
    const typename V::F zero = V::broadcast(0.0f);
    const typename V::F ax = V::abs(gx);
    const typename V::F ay = V::abs(gy);
    const typename V::M row = V::gt(V::mul(ax, V::broadcast(kTan22)), ay);
    const typename V::M column = V::gt(ay, V::mul(ax, V::broadcast(kTan67)));
    const typename V::F signed_gy = V::select(V::ge(gx, zero), gy, V::sub(zero, gy));
    const typename V::F diagonal = V::select(V::ge(signed_gy, zero), V::broadcast(float{kAlongMainDiagonal}),
                                             V::broadcast(float{kAlongAntiDiagonal}));
    return V::select(row, V::broadcast(float{kAlongRow}),
                     V::select(column, V::broadcast(float{kAlongColumn}), diagonal));
}

// Where a magnitude pass puts the directions of its outputs: nowhere, or one
// byte per output in rows of the outputs' stride.
struct NoDirections {
    static constexpr bool kept = false;
    NoDirections shifted(std::ptrdiff_t) const { return {}; }
    std::uint8_t* at(std::ptrdiff_t) const { return nullptr; }
};
struct DirectionBytes {
    static constexpr bool kept = true;
    std::uint8_t* first;
    DirectionBytes shifted(std::ptrdiff_t n) const { return {first + n}; }
    std::uint8_t* at(std::ptrdiff_t n) const { return first + n; }
};

// The correlations of R rows by U neighbouring vectors with both Sobel kernels
// in one pass: each input, once loaded, goes into the sums of gx and of gy that
// it belongs to, so that no input stays in a register (or on the stack) from a
// pass of gx to a pass of gy, nor is loaded twice. Every sum meets its terms in
// the order correlate_vectors gives them, the weights (known to the compiler)
// through add_product. The plain path takes the same loop.
template <class V, int R, int U, class Load>
inline void sobel_vectors(const float* at, std::ptrdiff_t stride, typename V::F (&gx)[R][U],
                          typename V::F (&gy)[R][U], Load load) {
    for (int q = 0; q < R; ++q) {
        for (int u = 0; u < U; ++u) gx[q][u] = gy[q][u] = V::broadcast(0.0f);
    }
#pragma GCC unroll 16
    for (int t = 0; t < R + 2; ++t) {
        const float* row = at + t * stride;
#pragma GCC unroll 16
        for (int l = 0; l < 3; ++l) {
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) {
                const typename V::F x = load(row + u * V::width + l);
#pragma GCC unroll 16
                for (int q = 0; q < R; ++q) {
                    const int k = t - q;
                    if (k < 0 || k >= 3) continue;
                    gx[q][u] = add_product<V>(gx[q][u], x, simd::kSobelHorizontal[k * 3 + l]);
                    gy[q][u] = add_product<V>(gy[q][u], x, simd::kSobelVertical[k * 3 + l]);
                }
            }
        }
    }
}

// sqrt(gx * gx + gy * gy) of R rows by U neighbouring vectors, gx and gy the
// correlations with the Sobel kernels; the running maxima keep the strictly
// greater value per lane. The directions of (gx, gy) go where `directions` says.
template <class V, int R, int U, class Directions, class Load = FullLoad<V>>
inline void magnitude_vectors(const float* at, std::ptrdiff_t stride, float* out, std::ptrdiff_t out_stride,
                              typename V::F& maximum, Directions directions, Load load = {}) {
    typename V::F gx[R][U];
    typename V::F gy[R][U];
    sobel_vectors<V, R, U>(at, stride, gx, gy, load);
    for (int q = 0; q < R; ++q) {
        for (int u = 0; u < U; ++u) {
            const typename V::F gx2 = V::mul(gx[q][u], gx[q][u]);
            const typename V::F gy2 = V::mul(gy[q][u], gy[q][u]);
            const typename V::F magnitude = V::sqrt(V::add(gx2, gy2));
            load.store(out + q * out_stride + u * V::width, magnitude);
            maximum = load.keep_greater(magnitude, maximum);
            if constexpr (Directions::kept) {
                load.store_bytes(directions.at(q * out_stride + u * V::width), direction_codes<V>(gx[q][u], gy[q][u]));
            }
        }
    }
}

// R output rows of magnitudes starting at `in` and `out`.
template <class V, int R, class Directions>
inline void magnitude_row_block(const float* in, std::ptrdiff_t stride, float* out, std::ptrdiff_t out_stride, int out_cols,
                                typename V::F& vector_max, float& scalar_max, Directions directions) {
    constexpr int U = V::width == 1 ? 1 : 2;
    int j = 0;
    for (; j + U * V::width <= out_cols; j += U * V::width) {
        magnitude_vectors<V, R, U>(in + j, stride, out + j, out_stride, vector_max, directions.shifted(j));
    }
    for (; j + V::width <= out_cols; j += V::width) {
        magnitude_vectors<V, R, 1>(in + j, stride, out + j, out_stride, vector_max, directions.shifted(j));
    }
    if constexpr (V::masked_tail) {
        if (j < out_cols) {
            magnitude_vectors<V, R, 1>(in + j, stride, out + j, out_stride, vector_max, directions.shifted(j),
                                       FirstLanesLoad<V>{V::first_lanes(out_cols - j)});
            j = out_cols;
        }
    } else if constexpr (V::width > 1) {
        // The recomputed columns give the same magnitudes and directions again,
        // so the maximum is unchanged.
        if (j < out_cols && out_cols >= V::width) {
            j = out_cols - V::width;
            magnitude_vectors<V, R, 1>(in + j, stride, out + j, out_stride, vector_max, directions.shifted(j));
            j = out_cols;
        }
    }
    for (; j < out_cols; ++j) {
        for (int q = 0; q < R; ++q) {
            magnitude_vectors<typename V::Tail, 1, 1>(in + q * stride + j, stride, out + q * out_stride + j,
                                                      out_stride, scalar_max, directions.shifted(q * out_stride + j));
        }
    }
}

template <class V, class Directions>
float magnitude_rows(const float* in, int in_cols, float* out, int out_rows, int out_cols, float start,
                     Directions directions) {
    // Rows per block: as many sums in flight as the registers hold.
    constexpr int R = V::width == 1 ? 1 : V::width == 8 ? 2 : 4;
    const std::ptrdiff_t stride = in_cols;
    const std::ptrdiff_t out_stride = out_cols;
    typename V::F vector_max = V::broadcast(start);
    float scalar_max = start;
    int i = 0;
    for (; i + R <= out_rows; i += R) {
        magnitude_row_block<V, R>(in + i * stride, stride, out + i * out_stride, out_stride, out_cols, vector_max,
                                  scalar_max, directions.shifted(i * out_stride));
    }
    for (; i < out_rows; ++i) {
        magnitude_row_block<V, 1>(in + i * stride, stride, out + i * out_stride, out_stride, out_cols, vector_max,
                                  scalar_max, directions.shifted(i * out_stride));
    }
    // A magnitude is never -0.0 and a NaN never wins, so the largest value does not
    // depend on the order in which the lanes are compared.
    return V::fold_greater(vector_max, scalar_max);
}

template <class V>
float gradient_magnitude(const float* in, int in_cols, float* out, int out_rows, int out_cols, float start) {
    return magnitude_rows<V>(in, in_cols, out, out_rows, out_cols, start, NoDirections{});
}

template <class V>
float gradient_magnitude_direction(const float* in, int in_cols, float* out, std::uint8_t* direction, int out_rows,
                                   int out_cols, float start) {
    return magnitude_rows<V>(in, in_cols, out, out_rows, out_cols, start, DirectionBytes{direction});
}

template <class V>
void scale(float* data, int count, float factor) {
    const typename V::F f = V::broadcast(factor);
    int n = 0;
    for (; n + V::width <= count; n += V::width) V::store(data + n, V::mul(V::load(data + n), f));
    for (; n < count; ++n) data[n] = V::Tail::mul(data[n], factor);
}

// The values a suppression reads: as they are, or scaled as `scale` scales them.
template <class V>
struct PlainValues {
    typename V::F operator()(const float* p) const { return V::load(p); }
};
template <class V>
struct ScaledValues {
    typename V::F factor;
    typename V::F operator()(const float* p) const { return V::mul(V::load(p), factor); }
};

// x where x >= both neighbours on at least one of the four lines, else 0.
template <class V, class Values>
inline typename V::F suppressed(const float* above, const float* row, const float* below, Values value) {
    const typename V::F x = value(row);
    const typename V::M horizontal = V::both(V::ge(x, value(row - 1)), V::ge(x, value(row + 1)));
    const typename V::M vertical = V::both(V::ge(x, value(above)), V::ge(x, value(below)));
    const typename V::M main_diagonal = V::both(V::ge(x, value(above - 1)), V::ge(x, value(below + 1)));
    const typename V::M anti_diagonal = V::both(V::ge(x, value(above + 1)), V::ge(x, value(below - 1)));
    const typename V::M keep =
        V::either(V::either(horizontal, vertical), V::either(main_diagonal, anti_diagonal));
    return V::select(keep, x, V::broadcast(0.0f));
}

template <class V, class Values, class TailValues>
void suppress_rows(const float* in, int rows, int cols, float* out, Values values, TailValues tail_values) {
    const std::ptrdiff_t stride = cols;
    for (int i = 1; i < rows - 1; ++i) {
        const float* row = in + i * stride;
        float* out_row = out + i * stride;
        int j = 1;
        for (; j + V::width <= cols - 1; j += V::width) {
            V::store(out_row + j, suppressed<V>(row + j - stride, row + j, row + j + stride, values));
        }
        for (; j < cols - 1; ++j) {
            out_row[j] = suppressed<typename V::Tail>(row + j - stride, row + j, row + j + stride, tail_values);
        }
    }
}

template <class V>
void suppress(const float* in, int rows, int cols, float* out) {
    suppress_rows<V>(in, rows, cols, out, PlainValues<V>{}, PlainValues<typename V::Tail>{});
}

template <class V>
void suppress_scaled(const float* in, int rows, int cols, float factor, float* out) {
    suppress_rows<V>(in, rows, cols, out, ScaledValues<V>{V::broadcast(factor)},
                     ScaledValues<typename V::Tail>{V::Tail::broadcast(factor)});
}

// x where, along the line of its direction code, x - kThinTie > the neighbour
// met first in storage order (left, above, above-left, above-right) and
// x + kThinTie >= the other one; else 0. The V::width codes are read as bytes
// from `direction`.
template <class V, class Values>
inline typename V::F thinned(const float* above, const float* row, const float* below, const std::uint8_t* direction,
                             Values value) {
    const typename V::F x = value(row);
    const typename V::F lower = V::sub(x, V::broadcast(kThinTie));
    const typename V::F upper = V::add(x, V::broadcast(kThinTie));
    const std::uint32_t along_row = V::bits(V::both(V::gt(lower, value(row - 1)), V::ge(upper, value(row + 1))));
    const std::uint32_t along_column = V::bits(V::both(V::gt(lower, value(above)), V::ge(upper, value(below))));
    const std::uint32_t main_diagonal =
        V::bits(V::both(V::gt(lower, value(above - 1)), V::ge(upper, value(below + 1))));
    const std::uint32_t anti_diagonal =
        V::bits(V::both(V::gt(lower, value(above + 1)), V::ge(upper, value(below - 1))));
    std::uint32_t diagonal = 0, high = 0;
    if constexpr (V::width == 1) {
        diagonal = direction[0] & 1u;
        high = (direction[0] >> 1) & 1u;
    } else {
        for (int k = 0; k < V::width; k += 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, direction + k, sizeof bytes);
            diagonal |= lane_bits(bytes) << k;
            high |= lane_bits(bytes >> 1) << k;
        }
    }
    const std::uint32_t keep = (~high & ~diagonal & along_row) | (~high & diagonal & main_diagonal) |
                               (high & ~diagonal & along_column) | (high & diagonal & anti_diagonal);
    return V::select(V::from_bits(keep), x, V::broadcast(0.0f));
}

template <class V>
void thin_scaled(const float* in, const std::uint8_t* direction, int rows, int cols, float factor, float* out) {
    const ScaledValues<V> values{V::broadcast(factor)};
    const ScaledValues<typename V::Tail> tail_values{V::Tail::broadcast(factor)};
    const std::ptrdiff_t stride = cols;
    for (int i = 1; i < rows - 1; ++i) {
        const float* row = in + i * stride;
        const std::uint8_t* codes = direction + i * stride;
        float* out_row = out + i * stride;
        int j = 1;
        for (; j + V::width <= cols - 1; j += V::width) {
            V::store(out_row + j, thinned<V>(row + j - stride, row + j, row + j + stride, codes + j, values));
        }
        for (; j < cols - 1; ++j) {
            out_row[j] = thinned<typename V::Tail>(row + j - stride, row + j, row + j + stride, codes + j, tail_values);
        }
    }
}

template <class V>
inline typename V::F level(typename V::F x, typename V::F low, typename V::F high) {
    return V::select(V::ge(x, high), V::broadcast(kStrongEdge),
                     V::select(V::ge(x, low), V::broadcast(kWeakEdge), V::broadcast(kNoEdge)));
}

template <class V>
void threshold(const float* in, int count, float low, float high, float* out) {
    const typename V::F lo = V::broadcast(low);
    const typename V::F hi = V::broadcast(high);
    int n = 0;
    for (; n + V::width <= count; n += V::width) V::store(out + n, level<V>(V::load(in + n), lo, hi));
    for (; n < count; ++n) out[n] = level<typename V::Tail>(in[n], low, high);
}

// The strong and weak bits of the V::width inputs at `in`, ORed into the words
// from bit `at` up.
template <class V>
inline void classify_lanes(const float* in, typename V::F low, typename V::F high, std::uint64_t& strong,
                           std::uint64_t& weak, int at) {
    const typename V::F x = V::load(in);
    const std::uint32_t strong_bits = V::bits(V::ge(x, high));
    const std::uint32_t weak_bits = V::bits(V::ge(x, low)) & ~strong_bits;
    strong |= std::uint64_t{strong_bits} << at;
    weak |= std::uint64_t{weak_bits} << at;
}

// A whole word of each bit set from 64 inputs, then the last inputs one at a time.
template <class V>
void classify(const float* in, int count, float low, float high, std::uint64_t* strong, std::uint64_t* weak) {
    static_assert(64 % V::width == 0, "a word of bits is a whole number of vectors");
    const typename V::F lo = V::broadcast(low);
    const typename V::F hi = V::broadcast(high);
    int n = 0;
    for (; n + 64 <= count; n += 64) {
        std::uint64_t s = 0;
        std::uint64_t w = 0;
        for (int k = 0; k < 64; k += V::width) classify_lanes<V>(in + n + k, lo, hi, s, w, k);
        strong[n >> 6] = s;
        weak[n >> 6] = w;
    }
    if (n == count) return;
    std::uint64_t s = 0;
    std::uint64_t w = 0;
    for (int k = 0; n + k < count; ++k) classify_lanes<typename V::Tail>(in + n + k, low, high, s, w, k);
    strong[n >> 6] = s;
    weak[n >> 6] = w;
}

template <class V>
void mark(const std::uint64_t* bits, int count, float* out) {
    static_assert(64 % V::width == 0, "a vector's bits lie in one word");
    const typename V::F strong = V::broadcast(kStrongEdge);
    const typename V::F none = V::broadcast(kNoEdge);
    constexpr std::uint32_t lanes = V::width == 32 ? ~0u : (1u << V::width) - 1;
    int n = 0;
    for (; n + V::width <= count; n += V::width) {
        const auto b = static_cast<std::uint32_t>(bits[n >> 6] >> (n & 63)) & lanes;
        V::store(out + n, V::select(V::from_bits(b), strong, none));
    }
    for (; n < count; ++n) out[n] = ((bits[n >> 6] >> (n & 63)) & 1u) != 0 ? kStrongEdge : kNoEdge;
}

}  // namespace
}  // namespace simd::SARNOVIX_TARGET

#include "simd/target_end.hpp"
