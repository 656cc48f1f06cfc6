// Whole horizontal runs of set bits in one image row, a word at a time.
#pragma once

#include <cstdint>

namespace edge_detection {

// Marks as reached every run of `weak` (one row) that holds a bit of `seeds`
// (a subset of `weak`), and takes it out of `weak`; `seeds` is left holding the
// bits taken. Returns whether any were.
// Towards higher columns the seeds spread by one long addition: within a run,
// seed + run carries from the lowest seed to one past the run's end. Towards
// lower columns they spread by shifts over runs of doubling length, word by
// word from the last one.
inline bool take_runs(std::uint64_t* weak, std::uint64_t* seeds, std::uint64_t* reached, int words) {
    std::uint64_t carry = 0;
    std::uint64_t any = 0;
    for (int q = 0; q < words; ++q) {
        const std::uint64_t m = weak[q];
        const std::uint64_t s = seeds[q];
        std::uint64_t sum;
        const std::uint64_t c1 = __builtin_add_overflow(m, s, &sum);
        const std::uint64_t c2 = __builtin_add_overflow(sum, carry, &sum);
        carry = c1 | c2;
        seeds[q] = ((sum ^ m) | s) & m;
        any |= s;
    }
    if (any == 0) return false;
    std::uint64_t low_bit_of_next = 0;  // bit 0 of the reached bits of word q + 1
    for (int q = words - 1; q >= 0; --q) {
        std::uint64_t m = weak[q];
        std::uint64_t f = seeds[q] | ((low_bit_of_next << 63) & m);
        if (f == 0) {
            // Most words of a row take nothing: no chain of shifts for them.
            low_bit_of_next = 0;
            continue;
        }
        f |= (f >> 1) & m;
        m &= m >> 1;
        f |= (f >> 2) & m;
        m &= m >> 2;
        f |= (f >> 4) & m;
        m &= m >> 4;
        f |= (f >> 8) & m;
        m &= m >> 8;
        f |= (f >> 16) & m;
        m &= m >> 16;
        f |= (f >> 32) & m;
        low_bit_of_next = f & 1;
        reached[q] |= f;
        weak[q] &= ~f;
        seeds[q] = f;
    }
    return true;
}

}  // namespace edge_detection
