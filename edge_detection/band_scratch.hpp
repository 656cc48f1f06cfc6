// Scratch rows that a band of work writes before it reads them.
#pragma once

#include <cstddef>
#include <memory>

namespace edge_detection {

// `count` floats, left uninitialised: clearing them would cost as much as the
// band's own writes, and the band writes every element before reading it.
class BandScratch {
public:
    explicit BandScratch(std::size_t count) : floats_(new float[count]) {}
    float* data() { return floats_.get(); }

private:
    std::unique_ptr<float[]> floats_;
};

}  // namespace edge_detection
