// BandThreads when the thread that runs the bands is ended in the middle of a
// run, as CPython ends a thread that asks for the interpreter lock while the
// interpreter exits (pthread_exit, a forced unwind of the thread's stack).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "thread_pool/thread_pool_executor.hpp"

namespace {

constexpr int kBands = 64;

struct Ended {
    thread_pool::BandThreads* threads = nullptr;
    bool check_in_band = false;  // ended by a check inside a band, or by the run's own check
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    bool returned = false;
};

void* run_until_ended(void* argument) {
    auto& ended = *static_cast<Ended*>(argument);
    const thread_pool::ThreadPoolExecutor* executor = nullptr;
    int checks = 0;
    const auto end_thread = [&] {
        if (++checks == 3) pthread_exit(nullptr);
    };
    const thread_pool::ThreadPoolExecutor pool(*ended.threads, ended.threads->threads(), end_thread);
    executor = &pool;
    auto work = [&](int, int) {
        ++ended.started;
        // Counted until the band is left, by its end or by an exception.
        struct Running {
            std::atomic<int>& count;
            explicit Running(std::atomic<int>& c) : count(c) { ++count; }
            ~Running() { --count; }
        } running(ended.running);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (ended.check_in_band) executor->check();
    };
    thread_pool::for_each_band(pool, kBands, 1, work);
    ended.returned = true;
    return nullptr;
}

class EndedThread : public testing::TestWithParam<bool> {};

TEST_P(EndedThread, UnwindsAfterTheOtherBandsAndLeavesThePoolUsable) {
    thread_pool::BandThreads threads(4);
    Ended ended;
    ended.threads = &threads;
    ended.check_in_band = GetParam();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &run_until_ended, &ended), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(ended.returned);
    // No band of the run was still running once its thread had ended, and the
    // bands not yet started never ran.
    EXPECT_EQ(ended.running.load(), 0);
    EXPECT_LT(ended.started.load(), kBands);

    // The threads take the next run as if nothing had happened.
    std::vector<int> done(kBands, 0);
    const thread_pool::ThreadPoolExecutor pool(threads, threads.threads(), [] {});
    thread_pool::for_each_band(pool, kBands, 1, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) ++done[i];
    });
    EXPECT_EQ(done, std::vector<int>(kBands, 1));
}

// Workers that have waited their idle time for a run end; a run on the threads
// then goes on with those left (here the calling thread alone), every band once.
TEST(IdleBandThreads, EndAndLeaveTheNextRunToTheOthers) {
    thread_pool::BandThreads threads(4, std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threads.workers_ended() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(threads.workers_ended(), 3);
    std::vector<int> done(kBands, 0);
    const thread_pool::ThreadPoolExecutor pool(threads, threads.threads(), [] {});
    thread_pool::for_each_band(pool, kBands, 1, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) ++done[i];
    });
    EXPECT_EQ(done, std::vector<int>(kBands, 1));
}

// An error that stops a run is raised on the calling thread and ends there:
// the exception object is never left for a worker to destroy (an exception
// that holds Python objects needs the interpreter lock to be destroyed, which
// a worker would then take, and at interpreter exit wait for while the exiting
// thread joins it). Where the last owner is depends on which thread lets go of
// the run last, so many runs are made.
TEST(StoppedRun, ItsErrorIsDestroyedOnTheCallingThread) {
    struct Raised {
        std::atomic<int>* elsewhere;
        std::thread::id owner;
        Raised(std::atomic<int>* e, std::thread::id o) : elsewhere(e), owner(o) {}
        Raised(const Raised&) = default;
        ~Raised() {
            if (std::this_thread::get_id() != owner) ++*elsewhere;
        }
    };
    thread_pool::BandThreads threads(4);
    std::atomic<int> elsewhere{0};
    constexpr int kRuns = 2000;
    int raised = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The run's first check, on the calling thread as the workers start.
        const thread_pool::ThreadPoolExecutor pool(threads, threads.threads(), [&] {
            throw Raised(&elsewhere, std::this_thread::get_id());
        });
        try {
            thread_pool::for_each_band(pool, kBands, 1, [&](int, int) { pool.check(); });
        } catch (const Raised&) {
            ++raised;
        }
    }
    EXPECT_EQ(raised, kRuns);
    EXPECT_EQ(elsewhere.load(), 0) << "error objects destroyed by a worker thread";
}

INSTANTIATE_TEST_SUITE_P(ByWhereTheCheckRuns, EndedThread, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("InsideABand") : std::string("BetweenBands");
                         });

}  // namespace
