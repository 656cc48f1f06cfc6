// The engine's band threads, kept from one run to the next.
#pragma once

#include <memory>

#include "thread_pool/thread_pool_executor.hpp"

namespace thread_pool {

// Threads for one run. Starting 15 threads and joining them again costs about
// a millisecond and a half (more on a busy machine), as much as the whole run
// on a small image, so the threads are kept for the next run: the lease takes
// the kept threads when no other run has them, starting more first if the run
// wants more, and gives them back when it ends. A run that finds them taken
// (runs from two Python threads at once) starts threads of its own. Kept
// threads end once they have been idle for a while (see BandThreads), and the
// next lease starts new ones.
//
// After fork() the child has none of the parent's threads: a handler
// registered with pthread_atfork forgets the kept ones in the child (their
// memory is left alone, as it is the parent's), and the next run there
// starts new ones.
class ThreadLease {
public:
    explicit ThreadLease(int threads);
    ~ThreadLease();
    ThreadLease(const ThreadLease&) = delete;
    ThreadLease& operator=(const ThreadLease&) = delete;

    const BandThreads& threads() const { return *threads_; }

private:
    BandThreads* threads_ = nullptr;
    std::unique_ptr<BandThreads> own_;
    bool kept_ = false;
};

// Joins the kept threads when no run has them; the next run starts new ones.
// Called as the interpreter exits, so that no idle thread of the module is left
// for the process's exit (and the checkers that run in it) to meet.
void release_kept_threads();

}  // namespace thread_pool
