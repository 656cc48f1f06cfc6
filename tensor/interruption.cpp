#include "tensor/interruption.hpp"

#include <atomic>

namespace tensor {
namespace {

std::atomic<InterruptionCheck> installed_check{nullptr};

}  // namespace

void set_interruption_check(InterruptionCheck check) { installed_check.store(check, std::memory_order_relaxed); }

void check_interruption() {
    if (InterruptionCheck check = installed_check.load(std::memory_order_relaxed)) check();
}

}  // namespace tensor
