// Scratch rows that a band of work writes before it reads them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <unistd.h>

namespace edge_detection {

// Floats of scratch that a band's step works in: a quarter of the core's own
// (level 2) data cache as the processor reports it, so that what a step writes
// stays there, with the rows it reads, until the next step reads it; 256 KiB
// where the processor reports no size (the quarter of a 1 MiB cache), and from
// 64 KiB to 1 MiB. Which rows a step makes changes no value.
inline std::int64_t scratch_floats() {
    static const std::int64_t floats = [] {
        long bytes = 0;
#if defined(_SC_LEVEL2_CACHE_SIZE)
        bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
        if (bytes <= 0) bytes = long{1} << 20;
        return std::clamp<std::int64_t>(bytes / 4 / static_cast<std::int64_t>(sizeof(float)),
                                        std::int64_t{1} << 14, std::int64_t{1} << 18);
    }();
    return floats;
}

// Rows of `cols` columns a band works on at a time in its scratch: about
// scratch_floats() floats, a multiple of `multiple`, and from `multiple` up
// to 1024.
inline int scratch_rows(int cols, int multiple) {
    const std::int64_t rows = scratch_floats() / std::max(cols, 1) / multiple * multiple;
    return static_cast<int>(std::clamp<std::int64_t>(rows, multiple, 1024));
}

// The widest rows a band works on whole: a wider image is worked on in tiles
// of this many columns, so that a band's scratch takes at most about a
// megabyte, however wide the image.
inline constexpr int kScratchTileCols = 16384;

// `count` floats of the calling thread's own, for one band's work, left
// uninitialised (the band writes every element before reading it). They are
// kept for the thread's next bands and grow to the largest asked for (the
// stages ask for about scratch_floats(), and at most a few rows of
// kScratchTileCols):
// memory freed after every band would come back as fresh pages, cleared by
// the kernel, on the next. They are freed when the thread ends (the engine's
// threads end once idle). A band may hold one scratch of each slot at a time.
class BandScratch {
public:
    enum Slot { kFirst, kSecond, kThird, kSlots };

    BandScratch(Slot slot, std::size_t count) {
        thread_local Kept kept[kSlots];
        Kept& mine = kept[slot];
        if (mine.count < count) {
            mine.floats.reset();
            mine.floats.reset(new float[count]);
            mine.count = count;
        }
        data_ = mine.floats.get();
    }
    float* data() const { return data_; }

private:
    struct Kept {
        std::unique_ptr<float[]> floats;
        std::size_t count = 0;
    };
    float* data_;
};

}  // namespace edge_detection
