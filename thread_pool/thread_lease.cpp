#include "thread_pool/thread_lease.hpp"

#include <pthread.h>

#include <mutex>

namespace thread_pool {
namespace {

std::mutex kept_mutex;
BandThreads* kept = nullptr;  // never destroyed: the threads wait until the process ends
bool kept_taken = false;

void forget_kept_threads_in_child() {
    // The mutex was locked by the prepare handler, in the forking thread.
    kept = nullptr;
    kept_taken = false;
    kept_mutex.unlock();
}

void register_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { kept_mutex.lock(); }, [] { kept_mutex.unlock(); }, &forget_kept_threads_in_child);
    });
}

}  // namespace

ThreadLease::ThreadLease(int threads) {
    register_fork_handlers();
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (!kept_taken) {
            if (kept == nullptr || kept->threads() < threads || kept->workers_ended() > 0) {
                // Not in use, so its threads are idle or have ended, and join at once.
                delete kept;
                kept = nullptr;
                kept = new BandThreads(threads);
            }
            kept_taken = true;
            kept_ = true;
            threads_ = kept;
            return;
        }
    }
    own_ = std::make_unique<BandThreads>(threads);
    threads_ = own_.get();
}

ThreadLease::~ThreadLease() {
    if (!kept_) return;
    std::lock_guard<std::mutex> lock(kept_mutex);
    // After a fork in another thread, the kept threads are new ones that this
    // run never had.
    if (threads_ == kept) kept_taken = false;
}

void release_kept_threads() {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_taken) return;
    delete kept;
    kept = nullptr;
}

}  // namespace thread_pool
