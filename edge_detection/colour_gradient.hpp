// The gradient of a colour image: each pixel's magnitude is the largest of its
// channels' magnitudes, each channel blurred and differentiated as a gray image.
#pragma once

#include "edge_detection/sobel_operator.hpp"
#include "thread_pool/band_executor.hpp"

namespace edge_detection {

// Folds one channel's magnitudes (of the running ones' shape) into the running
// ones, channels in order: where the channel's magnitude is strictly greater
// than the running one, it replaces it, and so does its direction code where
// both have codes. A NaN never replaces a value and is never replaced.
void fold_channel(SobelMagnitude& running, const SobelMagnitude& channel,
                  const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

// Sets the maximum and the factor of folded magnitudes as sobel_magnitude sets
// them: the largest magnitude found by a strictly-greater scan in storage order
// from -2^31, and 255 / it.
void set_factor(SobelMagnitude& folded, const thread_pool::BandExecutor& bands = thread_pool::calling_thread_executor());

}  // namespace edge_detection
