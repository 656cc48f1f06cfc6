// Bands of stage work run by several native threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "thread_pool/band_executor.hpp"

namespace thread_pool {

// threads - 1 native threads, started by the constructor and joined by the
// destructor, that run the bands of one run() at a time together with the
// thread that calls run(). Between runs they wait without using the processor;
// one that has waited `idle` (by default tensor::storage::kIdleSeconds, as
// long as the storage pool keeps an idle block) ends (a run then goes on with
// the others: which threads run the bands changes no bit).
class BandThreads {
public:
    explicit BandThreads(int threads, std::chrono::nanoseconds idle = default_idle());
    static std::chrono::nanoseconds default_idle();
    ~BandThreads();
    BandThreads(const BandThreads&) = delete;
    BandThreads& operator=(const BandThreads&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // The workers that have ended for want of a run.
    int workers_ended() const;

    // BandExecutor::run over `threads` of these threads at most, the calling one
    // included; `check` is called on the calling thread
    // only: between the bands it runs itself, at most every few milliseconds,
    // and while it waits for the other threads. When `check` or a band throws,
    // no further band starts, run() waits for the bands under way and then
    // throws that exception. One run at a time: callers must not overlap.
    void run(int count, int band, BandWork work, const std::function<void()>& check, int threads) const;

    // True on a thread that is running a band of a run that has been stopped.
    static bool band_stopped_here();

private:
    struct Job;
    struct Shared;
    void work_loop(int index);
    // Stops `job`, skips its bands not yet started and waits for those under way.
    void finish_stopped(Job& job) const;
    // The job's error, taken out of it.
    static std::exception_ptr take_error(Job& job);
    void close();

    std::unique_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
};

// The BandExecutor of a series of stages on BandThreads, with the interruption
// check `check`. The calling thread is the one that made this object: check()
// there calls `check`; inside a band on another thread, check() throws once
// the run has stopped, so that a long band stops too.
class ThreadPoolExecutor final : public BandExecutor {
public:
    // On `threads` (at most) of threads that others keep.
    ThreadPoolExecutor(const BandThreads& kept, int threads, std::function<void()> check);
    // On `threads` threads of its own, joined when it is destroyed.
    ThreadPoolExecutor(int threads, std::function<void()> check);

    void run(int count, int band, BandWork work) const override;
    void check() const override;
    // Bands small enough that every thread gets several of a stage's bands.
    std::int64_t band_pixels(std::int64_t total) const override;

    int threads() const { return count_; }

private:
    std::unique_ptr<BandThreads> own_;
    const BandThreads& threads_;
    int count_;
    std::function<void()> check_;
    std::thread::id caller_;
};

}  // namespace thread_pool
