#include "edge_detection/hysteresis.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "edge_detection/band_scratch.hpp"
#include "simd/edge_levels.hpp"
#include "edge_detection/require_rank_2.hpp"
#include "edge_detection/row_runs.hpp"
#include "simd/dispatch.hpp"
#include "tensor/tensor.hpp"

namespace edge_detection {
namespace {

// Rows of bits, each row starting at a word: bit c of row r is bit c % 64 of
// word c / 64 of the row. The bits past the last column stay clear, and a band
// of rows owns whole words. The words are a tensor's storage, so that large
// sets come from the storage pool like any large tensor.
class RowBits {
public:
    RowBits(int rows, int cols) : row_words_((cols + 63) / 64), words_(rows, row_words_) {
        std::fill_n(words_.data(), words_.length(), std::uint64_t{0});
    }

    int row_words() const { return row_words_; }
    std::uint64_t* row(int r) { return words_.data() + static_cast<std::ptrdiff_t>(r) * row_words_; }
    const std::uint64_t* row(int r) const { return words_.data() + static_cast<std::ptrdiff_t>(r) * row_words_; }

private:
    int row_words_;
    tensor::Tensor<std::uint64_t> words_;
};

// Bit c set where bit c - 1, c or c + 1 of the row is set.
std::uint64_t widened_word(const std::uint64_t* row, int q, int words) {
    const std::uint64_t w = row[q];
    const std::uint64_t from_left = (w << 1) | (q > 0 ? row[q - 1] >> 63 : 0);
    const std::uint64_t from_right = (w >> 1) | (q + 1 < words ? row[q + 1] << 63 : 0);
    return w | from_left | from_right;
}

// The first set bit of the row in columns [from, to), or `to`.
int next_set(const std::uint64_t* row, int from, int to) {
    while (from < to) {
        const std::uint64_t w = row[from >> 6] >> (from & 63);
        if (w != 0) return std::min(to, from + __builtin_ctzll(w));
        from = (from | 63) + 1;
    }
    return to;
}

// The first clear bit of the row in columns [from, to), or `to`.
int next_clear(const std::uint64_t* row, int from, int to) {
    while (from < to) {
        const std::uint64_t w = ~row[from >> 6] >> (from & 63);
        if (w != 0) return std::min(to, from + __builtin_ctzll(w));
        from = (from | 63) + 1;
    }
    return to;
}

// Where the run of set bits that ends just before column `to` begins: one past
// the last clear bit before `to`, or 0.
int run_begin(const std::uint64_t* row, int to) {
    int at = to - 1;
    while (at >= 0) {
        const std::uint64_t w = ~row[at >> 6] << (63 - (at & 63));
        if (w != 0) return at - __builtin_clzll(w) + 1;
        at = (at & ~63) - 1;
    }
    return 0;
}

// Calls apply(word, mask) for every word of the row that columns [from, to)
// touch, with the mask of those columns in it.
template <class Apply>
void for_columns(std::uint64_t* row, int from, int to, Apply apply) {
    while (from < to) {
        const int shift = from & 63;
        const int span = std::min(to, (from | 63) + 1) - from;
        const std::uint64_t mask = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << shift;
        apply(row[from >> 6], mask);
        from += span;
    }
}

// A run waiting on the stack: its row in the high half of one word and its
// first column in the low half, one past its last column in the next word.
// Each word is read back as the single 64-bit store that wrote it.
class RunStack {
public:
    void push(int row, int begin, int end) {
        words_.push_back((std::uint64_t{static_cast<std::uint32_t>(row)} << 32) | static_cast<std::uint32_t>(begin));
        words_.push_back(static_cast<std::uint32_t>(end));
    }
    bool empty() const { return words_.empty(); }
    void pop(int& row, int& begin, int& end) {
        end = static_cast<int>(words_.back());
        words_.pop_back();
        const std::uint64_t first = words_.back();
        words_.pop_back();
        row = static_cast<int>(first >> 32);
        begin = static_cast<int>(first & 0xFFFFFFFFu);
    }

private:
    std::vector<std::uint64_t> words_;
};

// Pixels of work between two interruption checks.
constexpr std::int64_t kWorkBetweenChecks = thread_pool::kBandPixels;

// Propagation through the weak pixels of the rows [first, last). A weak pixel
// next to a reached one (strong, or weak and reached before it) is reached
// together with the whole horizontal run of weak pixels it belongs to: the run
// leaves `weak` and joins `reached`. Which pixels
// are reached in the end does not depend on the order in which runs are taken,
// and no pixel is taken twice, so the work is proportional to the pixels.
class RunSearch {
public:
    RunSearch(RowBits& weak, RowBits& reached, int cols, int first, int last, const thread_pool::BandExecutor& checks)
        : weak_(weak), reached_(reached), cols_(cols), words_(weak.row_words()), first_(first),
          last_(last), checks_(checks), taken_(static_cast<std::size_t>(words_), 0),
          none_(static_cast<std::size_t>(words_), 0) {}

    // Weak pixels of row r (in the rows) next to a reached pixel of row `other`
    // (outside them, or inside) start searches.
    void from_reached_row(int r, int other) {
        const std::uint64_t* near_row = reached_.row(other);
        const std::uint64_t* weak_row = weak_.row(r);
        for (int q = 0; q < words_; ++q) {
            if (weak_row[q] == 0) continue;
            const std::uint64_t near = widened_word(near_row, q, words_);
            start_searches(r, q, near);
        }
    }

    // Takes every weak pixel of the rows joined to a reached pixel of the rows
    // through weak pixels of the rows.
    //
    // A sweep down the rows takes, row after row, the weak runs next to a reached
    // pixel of the row itself or of the rows above and below it, a word at a
    // time: chains running down or sideways are reached in this one pass. A chain
    // that turns upwards shows as a weak pixel of the row above next to a run
    // just taken; a search from it takes the chain right away, wherever it goes.
    //
    // Nothing is left: a weak pixel next to a pixel reached before its row is
    // swept is taken with its row, one next to a run taken in its own row belongs
    // to that run, one next to a run taken in the row below starts a search, and
    // a search takes every weak run next to a run it takes.
    void sweep_down() {
        for (int r = first_; r < last_; ++r) {
            count_work(cols_);
            std::uint64_t* weak_row = weak_.row(r);
            if (!next_to_reached(r)) continue;
            take_runs(weak_row, taken_.data(), reached_.row(r), words_);
            if (r == first_) continue;
            const std::uint64_t* weak_above = weak_.row(r - 1);
            for (int q = 0; q < words_; ++q) {
                const std::uint64_t upwards = widened_word(taken_.data(), q, words_) & weak_above[q];
                if (upwards != 0) start_searches(r - 1, q, upwards);
            }
        }
    }

private:
    // taken_[q] = the weak pixels of word q of row r next to a reached pixel of
    // rows r - 1 to r + 1 (inside the rows), for every word, without a branch per
    // word. Returns whether there are any.
    bool next_to_reached(int r) {
        const std::uint64_t* weak_row = weak_.row(r);
        const std::uint64_t* above = r > first_ ? reached_.row(r - 1) : none_.data();
        const std::uint64_t* here = reached_.row(r);
        const std::uint64_t* below = r + 1 < last_ ? reached_.row(r + 1) : none_.data();
        std::uint64_t any = 0;
        for (int q = 0; q < words_; ++q) {
            const std::uint64_t near =
                widened_word(above, q, words_) | widened_word(here, q, words_) | widened_word(below, q, words_);
            const std::uint64_t seeds = near & weak_row[q];
            taken_[static_cast<std::size_t>(q)] = seeds;
            any |= seeds;
        }
        return any != 0;
    }

    // Searches from the weak pixels of word q of row r that `near` marks. A
    // search takes runs out of the weak set, so the word is read again for
    // every start.
    void start_searches(int r, int q, std::uint64_t near) {
        const std::uint64_t* weak_row = weak_.row(r);
        for (std::uint64_t start = near & weak_row[q]; start != 0;) {
            const int c = q * 64 + __builtin_ctzll(start);
            search(r, c);
            start = near & weak_row[q] & ~((start & (~start + 1)) * 2 - 1);
        }
    }

    // Depth first over runs, from the weak pixel (r, c): a run taken is reached
    // as a whole, and the weak runs beside it (the columns from one before to
    // one after it, in the rows above and below) are taken next.
    void search(int r, int c) {
        take_weak_runs(r, c, c + 1);
        while (!stack_.empty()) {
            int row = 0, begin = 0, end = 0;
            stack_.pop(row, begin, end);
            const int from = std::max(0, begin - 1);
            const int to = std::min(cols_, end + 1);
            if (row > first_) take_weak_runs(row - 1, from, to);
            if (row + 1 < last_) take_weak_runs(row + 1, from, to);
        }
    }

    // Takes every weak run of row r with a pixel in columns [from, to).
    void take_weak_runs(int r, int from, int to) {
        std::uint64_t* weak_row = weak_.row(r);
        std::uint64_t* reached_row = reached_.row(r);
        for (int p = next_set(weak_row, from, to); p < to; p = next_set(weak_row, p, to)) {
            const int begin = run_begin(weak_row, p);
            const int end = next_clear(weak_row, p, cols_);
            for_columns(weak_row, begin, end, [](std::uint64_t& word, std::uint64_t mask) { word &= ~mask; });
            for_columns(reached_row, begin, end, [](std::uint64_t& word, std::uint64_t mask) { word |= mask; });
            count_work(end - begin);
            stack_.push(r, begin, end);
            p = end;
        }
    }

    void count_work(std::int64_t pixels) {
        work_ += pixels;
        if (work_ >= kWorkBetweenChecks) {
            work_ = 0;
            checks_.check();
        }
    }

    RowBits& weak_;
    RowBits& reached_;
    int cols_;
    int words_;
    int first_;
    int last_;
    const thread_pool::BandExecutor& checks_;
    std::int64_t work_ = 0;
    std::vector<std::uint64_t> taken_;
    std::vector<std::uint64_t> none_;  // a row of clear bits, beyond the first and last rows
    RunStack stack_;
};

// The pixels that hysteresis reaches in a rows x cols image (both at least 1)
// whose values classify(begin, end, reached, weak) classifies, a band of rows
// [begin, end) at a time, into the bits of those rows (see Kernels::classify).
template <class Classify>
RowBits reached_pixels(int rows, int cols, int band, const thread_pool::BandExecutor& bands, Classify classify) {
    // Classification, a row at a time: two sets of row bits, small enough to stay
    // in cache while the search runs, mark the pixels reached (the strong ones, to
    // begin with) and the weak pixels not yet reached.
    //
    // Propagation, in two steps that together reach exactly the weak pixels
    // joined to a strong one:
    //
    // 1. Bands of rows, each on its own, right after its classification: every
    //    weak pixel of the band joined to a strong pixel of the band through weak
    //    pixels of the band. The bands own whole words of the bit sets, read and
    //    write nothing of another band, and can run at the same time.
    // 2. Searches over the whole image from the weak pixels on either side of
    //    each band edge that are next to a reached pixel across it.
    //
    // Why nothing is missed: take a weak pixel w joined to a strong pixel by a
    // chain of weak pixels, and the first pixel u of the chain still weak at the
    // end, after v, which is reached. Had v been reached in step 1 with u in the
    // same band, step 1 would have taken u; had v been reached in step 2, that
    // search would have taken u; so v was reached in step 1 across a band edge
    // from u, and step 2 started from u. Only pixels joined to a strong one are
    // ever taken, so nothing more is reached.
    //
    // The output is then written from the reached bits, a band at a time, in
    // storage order, once.
    RowBits reached(rows, cols);
    RowBits weak(rows, cols);
    thread_pool::for_each_band(bands, rows, band, [&](int begin, int end) {
        classify(begin, end, reached, weak);
        RunSearch(weak, reached, cols, begin, end, bands).sweep_down();
    });
    RunSearch seams(weak, reached, cols, 0, rows, bands);
    for (int edge = band; edge < rows; edge = thread_pool::band_end(edge, band, rows)) {
        seams.from_reached_row(edge - 1, edge);
        seams.from_reached_row(edge, edge - 1);
    }
    return reached;
}

// The levels of the edge map as bytes.
constexpr std::uint8_t kStrongPixel = static_cast<std::uint8_t>(simd::kStrongEdge);
constexpr std::uint8_t kNoPixel = static_cast<std::uint8_t>(simd::kNoEdge);

// The 8 pixels of each byte of bits: byte k of entry b is 255 where bit k of b is set.
struct ByteSpread {
    std::uint8_t pixels[256][8];
};
constexpr ByteSpread byte_spread() {
    ByteSpread table{};
    for (int b = 0; b < 256; ++b) {
        for (int k = 0; k < 8; ++k) table.pixels[b][k] = (b >> k) & 1 ? kStrongPixel : kNoPixel;
    }
    return table;
}
constexpr ByteSpread kByteSpread = byte_spread();

// out[n] = 255 where bit n of `bits` is set, else 0: Kernels::mark for bytes.
void mark_bytes(const std::uint64_t* bits, int count, std::uint8_t* out) {
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        const unsigned byte = static_cast<unsigned>(bits[n >> 6] >> (n & 63)) & 0xFFu;
        std::memcpy(out + n, kByteSpread.pixels[byte], 8);
    }
    for (; n < count; ++n) out[n] = (bits[n >> 6] >> (n & 63)) & 1 ? kStrongPixel : kNoPixel;
}

// The edge map of hysteresis in Pixel (float: 255 and 0; bytes: the same
// levels), of an image classified as reached_pixels describes.
template <class Pixel, class Classify>
tensor::Tensor<Pixel> hysteresis_of_classified(int rows, int cols, const thread_pool::BandExecutor& bands, Classify classify) {
    tensor::Tensor<Pixel> result(rows, cols);
    Pixel* out = result.data();
    if (rows <= 0 || cols <= 0) {
        std::fill_n(out, result.length(), static_cast<Pixel>(simd::kNoEdge));
        return result;
    }
    const int band = bands.band_units(rows, cols);
    const RowBits reached = reached_pixels(rows, cols, band, bands, classify);
    const simd::Kernels& kernels = simd::active_kernels();
    thread_pool::for_each_band(bands, rows, band, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            Pixel* row = out + static_cast<std::ptrdiff_t>(r) * cols;
            if constexpr (std::is_same_v<Pixel, float>) {
                kernels.mark(reached.row(r), cols, row);
            } else {
                mark_bytes(reached.row(r), cols, row);
            }
        }
    });
    return result;
}

}  // namespace

tensor::Tensor<float> hysteresis(const tensor::Tensor<float>& image, float low, float high, const thread_pool::BandExecutor& bands) {
    require_rank_2(image);
    const simd::Kernels& kernels = simd::active_kernels();
    const int cols = image.dims()[1];
    return hysteresis_of_classified<float>(image.dims()[0], cols, bands,
                                           [&](int begin, int end, RowBits& reached, RowBits& weak) {
        for (int r = begin; r < end; ++r) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * cols;
            kernels.classify(image.data() + at, cols, low, high, reached.row(r), weak.row(r));
        }
    });
}

namespace {

// suppressed_hysteresis of an image wider than kScratchTileCols columns, in
// tiles of that many columns (a whole number of bit words), so that a band's
// scratch stays small: for each tile, the magnitudes of its columns and of one
// more on each side are copied out, suppressed as the kernel suppresses them,
// and the tile's columns classified into their words of the row bits (with
// `direction`, its codes of the same columns are copied out beside them). Every
// suppressed value is the one of the untiled stage.
template <class Pixel>
tensor::Tensor<Pixel> tiled_suppressed_hysteresis(const tensor::Tensor<float>& magnitude, const std::uint8_t* direction,
                                                  float factor, float low, float high,
                                                  const thread_pool::BandExecutor& bands) {
    static_assert(kScratchTileCols % 64 == 0, "a tile is a whole number of bit words");
    const simd::Kernels& kernels = simd::active_kernels();
    const int rows = magnitude.dims()[0];
    const int cols = magnitude.dims()[1];
    const std::ptrdiff_t stride = cols;
    const int widest = kScratchTileCols + 2;  // a tile's columns and one beside it on each side
    const int step = scratch_rows(widest, 1);
    return hysteresis_of_classified<Pixel>(rows, cols, bands, [&](int begin, int end, RowBits& reached, RowBits& weak) {
        const std::size_t room = static_cast<std::size_t>(step + 2) * static_cast<std::size_t>(widest);
        const BandScratch suppressed(BandScratch::kFirst, room);
        const BandScratch read(BandScratch::kSecond, room);
        // Codes of the copied magnitudes, one byte each, in floats' room.
        const BandScratch codes(BandScratch::kThird, direction != nullptr ? (room + 3) / 4 : 0);
        for (int first = begin; first < end; first = thread_pool::band_end(first, step, end)) {
            const int count = std::min(step, end - first);
            const int inner_first = std::max(first, 1);
            const int inner_last = std::min(first + count, rows - 1);
            for (int tile = 0; tile < cols; tile = thread_pool::band_end(tile, kScratchTileCols, cols)) {
                const int tile_end = std::min(cols, tile + kScratchTileCols);
                // Window columns [from, to) of the image; buffer row k holds
                // image row first - 1 + k, as in the untiled stage.
                const int from = std::max(tile - 1, 0);
                const int to = std::min(tile_end + 1, cols);
                const std::ptrdiff_t width = to - from;
                float* out = suppressed.data();
                for (int k = 1; k <= count; ++k) {
                    float* row = out + k * width;
                    const int r = first - 1 + k;
                    if (r == 0 || r == rows - 1 || rows <= 2) {
                        std::fill_n(row, width, 0.0f);
                    } else {
                        if (tile == 0) row[0] = 0.0f;
                        if (tile_end == cols) row[width - 1] = 0.0f;
                    }
                }
                if (rows > 2 && width > 2 && inner_first < inner_last) {
                    const int in_rows = inner_last - inner_first + 2;
                    float* in = read.data();
                    for (int k = 0; k < in_rows; ++k) {
                        std::copy_n(magnitude.data() + (inner_first - 1 + k) * stride + from, width, in + k * width);
                    }
                    if (direction == nullptr) {
                        kernels.suppress_scaled(in, in_rows, static_cast<int>(width), factor,
                                                out + (inner_first - first) * width);
                    } else {
                        auto* in_codes = reinterpret_cast<std::uint8_t*>(codes.data());
                        for (int k = 0; k < in_rows; ++k) {
                            std::copy_n(direction + (inner_first - 1 + k) * stride + from, width,
                                        in_codes + k * width);
                        }
                        kernels.thin_scaled(in, in_codes, in_rows, static_cast<int>(width), factor,
                                            out + (inner_first - first) * width);
                    }
                }
                for (int k = 1; k <= count; ++k) {
                    const int r = first - 1 + k;
                    kernels.classify(out + k * width + (tile - from), tile_end - tile, low, high,
                                     reached.row(r) + tile / 64, weak.row(r) + tile / 64);
                }
            }
        }
    });
}

// `direction`: the codes of the thin suppression, or null for the suppression
// along all four lines.
template <class Pixel>
tensor::Tensor<Pixel> suppressed_hysteresis(const tensor::Tensor<float>& magnitude, const std::uint8_t* direction,
                                            float factor, float low, float high,
                                            const thread_pool::BandExecutor& bands) {
    require_rank_2(magnitude);
    const simd::Kernels& kernels = simd::active_kernels();
    const int rows = magnitude.dims()[0];
    const int cols = magnitude.dims()[1];
    const std::ptrdiff_t stride = cols;
    const int step = scratch_rows(cols, 1);
    // Each band makes the suppressed values of its rows `step` rows at a time,
    // as non_max_suppression_of_scaled makes them: 0 on the border, the kernel's
    // values inside. Buffer row k holds image row first - 1 + k, so that the
    // kernel, which writes the interior of the rows it reads, writes rows
    // first .. first + count - 1 at buffer rows 1 .. count.
    if (cols > kScratchTileCols) {
        return tiled_suppressed_hysteresis<Pixel>(magnitude, direction, factor, low, high, bands);
    }
    return hysteresis_of_classified<Pixel>(rows, cols, bands, [&](int begin, int end, RowBits& reached, RowBits& weak) {
        const BandScratch rows_buffer(BandScratch::kFirst, static_cast<std::size_t>((step + 2) * stride));
        float* buffer = rows_buffer.data();
        for (int first = begin; first < end; first = thread_pool::band_end(first, step, end)) {
            const int count = std::min(step, end - first);
            for (int k = 1; k <= count; ++k) {
                float* row = buffer + k * stride;
                const int r = first - 1 + k;
                if (r == 0 || r == rows - 1 || rows <= 2 || cols <= 2) {
                    std::fill_n(row, cols, 0.0f);
                } else {
                    row[0] = 0.0f;
                    row[cols - 1] = 0.0f;
                }
            }
            const int inner_first = std::max(first, 1);
            const int inner_last = std::min(first + count, rows - 1);
            if (rows > 2 && cols > 2 && inner_first < inner_last) {
                const std::ptrdiff_t at = (inner_first - 1) * stride;
                float* out = buffer + (inner_first - first) * stride;
                if (direction == nullptr) {
                    kernels.suppress_scaled(magnitude.data() + at, inner_last - inner_first + 2, cols, factor, out);
                } else {
                    kernels.thin_scaled(magnitude.data() + at, direction + at, inner_last - inner_first + 2, cols,
                                        factor, out);
                }
            }
            for (int k = 1; k <= count; ++k) {
                const int r = first - 1 + k;
                kernels.classify(buffer + k * stride, cols, low, high, reached.row(r), weak.row(r));
            }
        }
    });
}

}  // namespace

tensor::Tensor<float> hysteresis_of_suppressed(const tensor::Tensor<float>& magnitude, float factor, float low,
                                               float high, const thread_pool::BandExecutor& bands) {
    return suppressed_hysteresis<float>(magnitude, nullptr, factor, low, high, bands);
}

tensor::Tensor<std::uint8_t> edge_bytes_of_suppressed(const tensor::Tensor<float>& magnitude, float factor,
                                                      float low, float high, const thread_pool::BandExecutor& bands) {
    return suppressed_hysteresis<std::uint8_t>(magnitude, nullptr, factor, low, high, bands);
}

tensor::Tensor<float> hysteresis_of_thinned(const tensor::Tensor<float>& magnitude,
                                            const tensor::Tensor<std::uint8_t>& direction, float factor, float low,
                                            float high, const thread_pool::BandExecutor& bands) {
    return suppressed_hysteresis<float>(magnitude, direction.data(), factor, low, high, bands);
}

tensor::Tensor<std::uint8_t> edge_bytes_of_thinned(const tensor::Tensor<float>& magnitude,
                                                   const tensor::Tensor<std::uint8_t>& direction, float factor,
                                                   float low, float high, const thread_pool::BandExecutor& bands) {
    return suppressed_hysteresis<std::uint8_t>(magnitude, direction.data(), factor, low, high, bands);
}

}  // namespace edge_detection
