// Scratch rows that a band of work writes before it reads them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace edge_detection {

// Rows of `cols` columns a band works on at a time in its scratch: about 2^16
// floats (256 KiB, which stay in the core's own cache from the step that
// writes them to the one that reads them), a multiple of `multiple`, and from
// `multiple` up to 1024.
inline int scratch_rows(int cols, int multiple) {
    constexpr std::int64_t kScratchFloats = std::int64_t{1} << 16;
    const std::int64_t rows = kScratchFloats / std::max(cols, 1) / multiple * multiple;
    return static_cast<int>(std::clamp<std::int64_t>(rows, multiple, 1024));
}

// The widest rows a band works on whole: a wider image is worked on in tiles
// of this many columns, so that a band's scratch takes at most about a
// megabyte, however wide the image.
inline constexpr int kScratchTileCols = 16384;

// `count` floats of the calling thread's own, for one band's work, left
// uninitialised (the band writes every element before reading it). They are
// kept for the thread's next bands and grow to the largest asked for (the
// stages ask for about 256 KiB, and at most a few rows of kScratchTileCols):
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
