#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "edge_detection/row_runs.hpp"

namespace {

bool bit(const std::vector<std::uint64_t>& w, int c) { return (w[c / 64] >> (c % 64)) & 1; }

// Every run of `weak` holding a seed, found a column at a time.
std::vector<std::uint64_t> runs_with_seeds(const std::vector<std::uint64_t>& weak,
                                           const std::vector<std::uint64_t>& seeds) {
    const int columns = static_cast<int>(weak.size()) * 64;
    std::vector<std::uint64_t> out(weak.size(), 0);
    for (int c = 0; c < columns;) {
        if (!bit(weak, c)) {
            ++c;
            continue;
        }
        int end = c;
        bool seeded = false;
        while (end < columns && bit(weak, end)) seeded |= bit(seeds, end++);
        for (int k = c; seeded && k < end; ++k) out[k / 64] |= std::uint64_t{1} << (k % 64);
        c = end;
    }
    return out;
}

}  // namespace

// Runs of every length, across word boundaries, from one to four words: the
// runs holding a seed move from the weak bits to the reached bits whole, and no
// other bit changes.
TEST(RowRuns, TakesExactlyTheRunsHoldingASeed) {
    std::mt19937_64 rng(11);
    for (int words = 1; words <= 4; ++words) {
        for (int round = 0; round < 2000; ++round) {
            std::vector<std::uint64_t> weak(words);
            std::vector<std::uint64_t> seeds(words);
            // Dense or sparse runs, and a few seeds in them.
            const int density = round % 4;
            for (int q = 0; q < words; ++q) {
                weak[q] = rng();
                for (int d = 0; d < density; ++d) weak[q] |= rng();
                seeds[q] = weak[q] & rng() & rng() & rng() & rng();
            }
            if (round % 7 == 0) {
                // One run through the whole row, seeded at its last column only.
                weak.assign(words, ~std::uint64_t{0});
                seeds.assign(words, 0);
                seeds[words - 1] = std::uint64_t{1} << 63;
            }
            const std::vector<std::uint64_t> expected = runs_with_seeds(weak, seeds);
            bool seeded = false;
            for (std::uint64_t s : seeds) seeded |= s != 0;
            std::vector<std::uint64_t> left = weak;
            std::vector<std::uint64_t> working = seeds;
            std::vector<std::uint64_t> reached(words, 0);
            EXPECT_EQ(edge_detection::take_runs(left.data(), working.data(), reached.data(), words), seeded);
            for (int q = 0; q < words; ++q) {
                ASSERT_EQ(reached[q], seeded ? expected[q] : 0) << "word " << q << " of " << words;
                ASSERT_EQ(left[q], seeded ? weak[q] & ~expected[q] : weak[q]) << "word " << q << " of " << words;
                if (seeded) {
                    ASSERT_EQ(working[q], expected[q]) << "word " << q << " of " << words;
                }
            }
        }
    }
}
