#include "thread_pool/band_executor.hpp"

namespace thread_pool {

const BandExecutor& calling_thread_executor() {
    static const CallingThreadExecutor executor;
    return executor;
}

}  // namespace thread_pool
