#include "thread_pool/thread_pool_executor.hpp"

#include "tensor/storage_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>

#include <cxxabi.h>
#include <mutex>
#include <utility>

namespace thread_pool {
namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread calls the interruption check at most while it
// runs bands, and how long it sleeps at most between checks while it waits.
constexpr auto kCheckInterval = std::chrono::milliseconds(5);
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// Bands per thread that a stage aims at, and the smallest band worth handing out.
constexpr std::int64_t kBandsPerThread = 4;
constexpr std::int64_t kSmallestBand = std::int64_t{1} << 14;

// Thrown by check() inside a band on another thread once the run has stopped.
struct BandStopped {};

}  // namespace

// One run(): its bands are taken in index order through `next`; a thread that
// finds next past the last band is done with the job. The job lives until the
// last thread that looked at it lets go, so a late thread finds it exhausted.
struct BandThreads::Job {
    BandWork work;
    int count;
    int band;
    int bands;
    int helpers;  // the workers (by index) that take part
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stopped{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    Job(BandWork w, int c, int b, int h) : work(w), count(c), band(b), bands(c / b + (c % b != 0 ? 1 : 0)), helpers(h) {}

    // Takes and runs bands until none is left; returns whether this thread
    // finished the last band. After a stop, bands are taken but not run.
    bool drain(const std::function<void()>* between) {
        current = this;
        auto last_check = Clock::now();
        bool last = false;
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
            if (!stopped.load(std::memory_order_relaxed)) {
                try {
                    const int begin = i * band;
                    work(begin, band_end(begin, band, count));
                    if (between != nullptr && Clock::now() - last_check >= kCheckInterval) {
                        (*between)();
                        last_check = Clock::now();
                    }
                } catch (abi::__forced_unwind&) {
                    // The thread is being ended (by pthread_exit or a
                    // cancellation): the unwind must go on. The band counts as
                    // done, so that the run can wait for the others.
                    stop(nullptr);
                    finished.fetch_add(1, std::memory_order_acq_rel);
                    current = nullptr;
                    throw;
                } catch (...) {
                    stop(std::current_exception());
                }
            }
            last = finished.fetch_add(1, std::memory_order_acq_rel) + 1 == bands;
        }
        current = nullptr;
        return last;
    }

    // The job whose bands this thread is running, if any.
    static thread_local Job* current;

    void stop(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::move(e);
        stopped.store(true, std::memory_order_relaxed);
    }

    bool done() const { return finished.load(std::memory_order_acquire) == bands; }
};

thread_local BandThreads::Job* BandThreads::Job::current = nullptr;

struct BandThreads::Shared {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::shared_ptr<Job> job;
    std::uint64_t generation = 0;
    bool closing = false;
    std::chrono::nanoseconds idle{};  // how long a worker waits for a run before it ends
    int ended = 0;  // workers that ended after waiting `idle` for a run
};

std::chrono::nanoseconds BandThreads::default_idle() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(tensor::storage::kIdleSeconds));
}

BandThreads::BandThreads(int threads, std::chrono::nanoseconds idle) : shared_(std::make_unique<Shared>()) {
    shared_->idle = idle;
    const int started = std::max(threads, 1) - 1;
    workers_.reserve(static_cast<std::size_t>(started));
    try {
        for (int t = 0; t < started; ++t) workers_.emplace_back([this, t] { work_loop(t); });
    } catch (...) {
        close();  // a thread that could not be started: stop those that were
        throw;
    }
}

BandThreads::~BandThreads() { close(); }

void BandThreads::close() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->work_ready.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void BandThreads::work_loop(int index) {
    std::uint64_t seen = 0;
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            const bool woken = shared_->work_ready.wait_for(
                lock, shared_->idle, [&] { return shared_->closing || shared_->generation != seen; });
            if (shared_->closing) return;
            if (!woken) {
                // Idle for long: the thread ends, and with it its scratch memory
                // (see edge_detection/band_scratch.hpp). A run goes on with the
                // others, and the next lease starts a full set again.
                ++shared_->ended;
                return;
            }
            seen = shared_->generation;
            job = shared_->job;
        }
        if (job && index < job->helpers && job->drain(nullptr)) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->job_done.notify_all();
        }
    }
}

void BandThreads::run(int count, int band, BandWork work, const std::function<void()>& check, int threads) const {
    if (count <= 0) return;
    const int helpers = std::clamp(threads - 1, 0, static_cast<int>(workers_.size()));
    auto job = std::make_shared<Job>(work, count, std::max(band, 1), helpers);
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->job = job;
            ++shared_->generation;
        }
        shared_->work_ready.notify_all();
    }
    // A check that throws stops the run; the exception is the run's to raise.
    const auto check_or_stop = [&] {
        try {
            check();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            job->stop(std::current_exception());
        }
    };
    try {
        check_or_stop();
        job->drain(&check);
        // Wait for the bands that other threads are running, checking in between;
        // after a stop the remaining bands end at once, and no check is made.
        std::unique_lock<std::mutex> lock(shared_->mutex);
        while (!job->done()) {
            shared_->job_done.wait_for(lock, kWaitSlice, [&] { return job->done(); });
            if (job->done() || job->stopped.load(std::memory_order_relaxed)) continue;
            lock.unlock();
            check_or_stop();
            lock.lock();
        }
        if (shared_->job == job) shared_->job.reset();
    } catch (abi::__forced_unwind&) {
        // The calling thread is being ended inside `check` (CPython ends a
        // thread that asks for the interpreter lock once the interpreter has
        // begun to exit). The other threads' bands write into objects on this
        // thread's stack, so they finish before it unwinds; the bands not
        // started are skipped.
        // A check that threw has stopped the run and no check follows it, so
        // the run's error here, if any, came from a worker's band: a C++ error
        // that any thread may destroy.
        finish_stopped(*job);
        throw;
    }
    // The error is raised from here and ends with the caller: were it left in
    // the job, the worker that lets go of the job last would destroy it, and
    // an error that holds Python objects needs the interpreter lock for that
    // (at interpreter exit, while the exiting thread holds the lock and joins
    // the workers, that worker would wait for ever).
    if (std::exception_ptr error = take_error(*job)) std::rethrow_exception(std::move(error));
}

std::exception_ptr BandThreads::take_error(Job& job) {
    std::lock_guard<std::mutex> lock(job.error_mutex);
    return std::exchange(job.error, nullptr);
}

void BandThreads::finish_stopped(Job& job) const {
    job.stop(nullptr);
    job.drain(nullptr);  // takes the bands left without running them
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->job_done.wait(lock, [&] { return job.done(); });
    if (shared_->job.get() == &job) shared_->job.reset();
}

int BandThreads::workers_ended() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->ended;
}

bool BandThreads::band_stopped_here() {
    return Job::current != nullptr && Job::current->stopped.load(std::memory_order_relaxed);
}

ThreadPoolExecutor::ThreadPoolExecutor(const BandThreads& kept, int threads, std::function<void()> check)
    : threads_(kept), count_(std::clamp(threads, 1, kept.threads())), check_(std::move(check)),
      caller_(std::this_thread::get_id()) {}

ThreadPoolExecutor::ThreadPoolExecutor(int threads, std::function<void()> check)
    : own_(std::make_unique<BandThreads>(threads)), threads_(*own_), count_(own_->threads()),
      check_(std::move(check)), caller_(std::this_thread::get_id()) {}

void ThreadPoolExecutor::run(int count, int band, BandWork work) const {
    threads_.run(count, band, work, check_, count_);
}

void ThreadPoolExecutor::check() const {
    if (std::this_thread::get_id() == caller_) {
        check_();
    } else if (BandThreads::band_stopped_here()) {
        throw BandStopped{};
    }
}

std::int64_t ThreadPoolExecutor::band_pixels(std::int64_t total) const {
    const std::int64_t even = total / (kBandsPerThread * threads());
    return std::clamp(even, kSmallestBand, kBandPixels);
}

}  // namespace thread_pool
