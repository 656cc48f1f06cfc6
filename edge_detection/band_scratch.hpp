// Scratch rows that a band of work writes before it reads them.
#pragma once

#include <cstddef>
#include <memory>

namespace edge_detection {

// `count` floats of the calling thread's own, for one band's work, left
// uninitialised (the band writes every element before reading it). They are
// kept for the thread's next bands and grow to the largest asked for (the
// stages ask for about 256 KiB, or a few rows of the image on very wide ones):
// memory freed after every band would come back as fresh pages, cleared by
// the kernel, on the next. A band may hold one scratch of each slot at a time.
class BandScratch {
public:
    enum Slot { kFirst, kSecond, kSlots };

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
