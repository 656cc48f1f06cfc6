#include "edge_detection/colour_gradient.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace edge_detection {

void fold_channel(SobelMagnitude& running, const SobelMagnitude& channel, const thread_pool::BandExecutor& bands) {
    float* into = running.magnitude.data();
    const float* from = channel.magnitude.data();
    const bool codes = running.direction.rank() == 2 && channel.direction.rank() == 2;
    std::uint8_t* into_codes = running.direction.data();
    const std::uint8_t* from_codes = channel.direction.data();
    const int rows = running.magnitude.dims()[0];
    const std::ptrdiff_t cols = running.magnitude.dims()[1];
    thread_pool::for_each_band(bands, rows, bands.band_units(rows, cols), [&](int begin, int end) {
        for (std::ptrdiff_t n = begin * cols; n < end * cols; ++n) {
            if (from[n] > into[n]) {
                into[n] = from[n];
                if (codes) into_codes[n] = from_codes[n];
            }
        }
    });
}

void set_factor(SobelMagnitude& folded, const thread_pool::BandExecutor& bands) {
    constexpr float kMaximumStart = -2147483648.0f;
    const float* values = folded.magnitude.data();
    const int rows = folded.magnitude.dims()[0];
    const std::ptrdiff_t cols = folded.magnitude.dims()[1];
    const int band = bands.band_units(rows, cols);
    // Each band's maximum, folded in row order the same way: the maximum of one scan.
    std::vector<float> band_maxima(rows > 0 ? static_cast<std::size_t>((rows + band - 1) / band) : 0, kMaximumStart);
    thread_pool::for_each_band(bands, rows, band, [&](int begin, int end) {
        float maximum = kMaximumStart;
        for (std::ptrdiff_t n = begin * cols; n < end * cols; ++n) {
            if (values[n] > maximum) maximum = values[n];
        }
        band_maxima[static_cast<std::size_t>(begin / band)] = maximum;
    });
    float maximum = kMaximumStart;
    for (const float m : band_maxima) {
        if (m > maximum) maximum = m;
    }
    folded.maximum = maximum;
    folded.factor = 255.0f / maximum;
}

}  // namespace edge_detection
