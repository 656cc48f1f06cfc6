// Stage work handed out as bands of consecutive rows, and the executor that
// runs the bands in order on the calling thread.
//
// A stage makes its checks and allocates its output first, then describes its
// kernel work as `count` units (rows, mostly) and lets an executor run them in
// bands. Every unit is computed exactly as the whole-image kernel call computes
// it, so how the units are grouped, and on which thread a band runs, changes no
// bit of the result. Between bands an executor may stop the work by throwing
// (a pending Ctrl-C); the stage's own objects are then released as usual.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tensor/interruption.hpp"

namespace thread_pool {

// A band of about this many pixels is well under a millisecond of kernel work:
// small enough to check for interruption often, large enough that the check
// and the hand-out cost nothing next to it.
inline constexpr std::int64_t kBandPixels = std::int64_t{1} << 18;

// The end of the band of `band` units (band >= 1) that starts at `begin`, cut
// at `count`; also the next band's start. It never computes past `count`, so
// stepping by it ends for any count up to INT_MAX.
constexpr int band_end(int begin, int band, int count) { return count - begin > band ? begin + band : count; }

// A reference to a callable that computes the units [begin, end); it does not
// own the callable, which must outlive the run.
class BandWork {
public:
    // (Never chosen for copying a BandWork, which copies the reference.)
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, BandWork>>>
    explicit BandWork(F& work)
        : object_(&work), call_([](void* object, int begin, int end) { (*static_cast<F*>(object))(begin, end); }) {}

    void operator()(int begin, int end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, int, int);
};

class BandExecutor {
public:
    virtual ~BandExecutor() = default;

    // Calls work(begin, end) once for each band of consecutive units, the bands
    // covering [0, count) without overlap, each `band` units long but the last.
    // Bands may run in any order and at the same time, so a band writes only
    // what belongs to its own units. Returns when every band is done. When the
    // work is to stop, throws after the bands under way have finished; the
    // bands not yet started never run.
    virtual void run(int count, int band, BandWork work) const = 0;

    // An interruption point, for long work inside a band (on whichever thread
    // runs it) and for work the calling thread does by itself between runs.
    // Throws when the work is to stop.
    virtual void check() const = 0;

    // Pixels a band should hold, for a stage of `total` pixels.
    virtual std::int64_t band_pixels(std::int64_t total) const {
        (void)total;
        return kBandPixels;
    }

    // Units per band for `count` units of `unit_pixels` pixels each, rounded up
    // to a multiple of `multiple` (kernels that work on several rows at once
    // lose nothing at the band edges), at least 1 and at most count.
    int band_units(int count, std::int64_t unit_pixels, int multiple = 1) const {
        const std::int64_t per_unit = std::max<std::int64_t>(unit_pixels, 1);
        std::int64_t units = std::max<std::int64_t>(band_pixels(per_unit * count) / per_unit, 1);
        units = (units + multiple - 1) / multiple * multiple;
        return static_cast<int>(std::min<std::int64_t>(units, std::max(count, 1)));
    }
};

// Runs the bands one after another on the calling thread, and calls the
// installed interruption check (tensor::check_interruption) before each one.
class CallingThreadExecutor final : public BandExecutor {
public:
    void run(int count, int band, BandWork work) const override {
        for (int begin = 0; begin < count; begin = band_end(begin, band, count)) {
            tensor::check_interruption();
            work(begin, band_end(begin, band, count));
        }
    }
    void check() const override { tensor::check_interruption(); }
};

// The one CallingThreadExecutor of the process.
const BandExecutor& calling_thread_executor();

// bands.run over a lambda taking (begin, end).
template <class F>
void for_each_band(const BandExecutor& bands, int count, int band, F&& work) {
    if (count <= 0) return;
    bands.run(count, band, BandWork(work));
}

}  // namespace thread_pool
