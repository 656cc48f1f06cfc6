#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tensor/storage_pool.hpp"
#include "tensor/tensor.hpp"

using tensor::Tensor;
namespace storage = tensor::storage;

namespace {

// Rows of 1024 floats: 256 rows make the smallest pooled tensor.
constexpr int kCols = 1024;
constexpr int kPooledRows = static_cast<int>(storage::kPooledBytes / (kCols * sizeof(float)));

// The pool's idle times are read from this clock, which stands still unless a
// test moves it on: no block turns idle while a test runs, however slowly.
std::atomic<std::int64_t> clock_ns{0};

std::chrono::steady_clock::time_point test_clock() {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(clock_ns.load())));
}

void move_clock_on(std::chrono::nanoseconds by) { clock_ns += by.count(); }

class StoragePool : public ::testing::Test {
protected:
    void SetUp() override {
        storage::empty_cache();
        storage::set_idle_clock(&test_clock);
    }
    void TearDown() override {
        storage::empty_cache();
        storage::set_idle_clock(nullptr);
    }
};

}  // namespace

TEST_F(StoragePool, ReleasedLargeStorageServesTheNextTensorOfAboutItsSize) {
    const float* first = nullptr;
    {
        Tensor<float> t(kPooledRows * 4, kCols);
        first = t.data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    }
    EXPECT_EQ(storage::cache_state().blocks, 1);
    // A few rows fewer, as the next stage of a pipeline makes: the same block.
    Tensor<float> next(kPooledRows * 4 - 6, kCols - 6);
    EXPECT_EQ(next.data(), first);
    EXPECT_EQ(storage::cache_state().blocks, 0);
}

TEST_F(StoragePool, SizesOutsideTheFitAndSmallTensorsDoNotTakeACachedBlock) {
    { Tensor<float> big(kPooledRows * 8, kCols); }
    ASSERT_EQ(storage::cache_state().blocks, 1);
    // Less than a quarter of the block, larger than the block, and below the pooled size.
    Tensor<float> quarter(kPooledRows * 2 - 1, kCols);
    Tensor<float> larger(kPooledRows * 8 + 1, kCols);
    Tensor<float> small(kPooledRows - 1, kCols);
    EXPECT_EQ(storage::cache_state().blocks, 1);
}

TEST_F(StoragePool, ARequestTakesTheSmallestBlockThatFits) {
    const float* three = nullptr;
    const float* four = nullptr;
    const float* eight = nullptr;
    {
        Tensor<float> a(kPooledRows * 3, kCols);
        Tensor<float> b(kPooledRows * 8, kCols);
        Tensor<float> c(kPooledRows * 4, kCols);
        three = a.data();
        eight = b.data();
        four = c.data();
    }
    ASSERT_EQ(storage::cache_state().blocks, 3);
    // 3.5 units: the blocks of 4 and 8 fit, the one of 3 is too small.
    Tensor<float> first(kPooledRows * 7 / 2, kCols);
    EXPECT_EQ(first.data(), four);
    // 2 units: the block of 3, then the one of 8 (a quarter of it still fits).
    Tensor<float> second(kPooledRows * 2, kCols);
    EXPECT_EQ(second.data(), three);
    Tensor<float> third(kPooledRows * 2, kCols);
    EXPECT_EQ(third.data(), eight);
    EXPECT_EQ(storage::cache_state().blocks, 0);
}

TEST_F(StoragePool, CacheStaysWithinItsBlockAndByteBounds) {
    {
        std::vector<Tensor<float>> many;
        for (int k = 0; k < storage::kMaxCachedBlocks + 4; ++k) many.emplace_back(kPooledRows * (k + 1), kCols);
    }
    const storage::CacheState state = storage::cache_state();
    EXPECT_EQ(state.blocks, storage::kMaxCachedBlocks);
    EXPECT_LE(state.bytes, storage::cache_limit_bytes());
    // The newest blocks stayed: the largest one is reused.
    Tensor<float> largest(kPooledRows * (storage::kMaxCachedBlocks + 4), kCols);
    EXPECT_EQ(storage::cache_state().blocks, storage::kMaxCachedBlocks - 1);
}

// Pages of [data, data + bytes) that are resident, by mincore.
std::size_t resident_pages(const void* data, std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const std::size_t pages = (reinterpret_cast<std::uintptr_t>(data) + bytes - first + page - 1) / page;
    std::vector<unsigned char> in_core(pages);
    if (mincore(reinterpret_cast<void*>(first), pages * page, in_core.data()) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

// A large tensor that no cached block fits takes the largest large block below
// it and grows it: the pages that block had written stay, only the rest is new.
TEST_F(StoragePool, ALargeRequestThatNoBlockFitsGrowsTheLargestLargeBlockBelowIt) {
    const std::size_t unit = storage::kPooledBytes;  // kPooledRows rows
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    {
        Tensor<float> five(kPooledRows * 40, kCols);   // 5 MiB
        Tensor<float> eight(kPooledRows * 64, kCols);  // 8 MiB
        Tensor<float> two(kPooledRows * 16, kCols);    // 2 MiB: below the large blocks, never grown
        std::fill(eight.data(), eight.data() + eight.length(), 1.0f);
    }
    ASSERT_EQ(storage::cache_state().blocks, 3);
    const std::size_t before = storage::cache_state().bytes;
    Tensor<float> twelve(kPooledRows * 96, kCols);  // 12 MiB
    EXPECT_EQ(storage::cache_state().blocks, 2);
    EXPECT_EQ(before - storage::cache_state().bytes, 64 * unit);  // the 8 MiB block left the cache
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(twelve.data()) % (std::size_t{2} << 20), 0u);
    EXPECT_EQ(resident_pages(twelve.data(), 64 * unit), 64 * unit / page);
    // The whole of it is there to be written.
    std::fill(twelve.data(), twelve.data() + twelve.length(), 2.0f);
    EXPECT_EQ(twelve.data()[twelve.length() - 1], 2.0f);
    // A large request with only small blocks below it makes a new block.
    storage::empty_cache();
    { Tensor<float> small(kPooledRows * 16, kCols); }
    Tensor<float> large(kPooledRows * 64, kCols);
    EXPECT_EQ(storage::cache_state().blocks, 1);
}

TEST_F(StoragePool, BlocksBeyondTheByteLimitOrTheLargestCachedSizeAreFreedAtOnce) {
    const auto rows_for = [](std::size_t bytes) { return static_cast<int>(bytes / (kCols * sizeof(float))); };
    const std::size_t largest = std::min(storage::kMaxCachedBlockBytes, storage::cache_limit_bytes());
    { Tensor<float> kept(rows_for(largest), kCols); }
    EXPECT_EQ(storage::cache_state().blocks, 1);
    storage::empty_cache();
    for (const std::size_t bytes : {storage::cache_limit_bytes(), storage::kMaxCachedBlockBytes}) {
        { Tensor<float> huge(rows_for(bytes) + 1, kCols); }
        EXPECT_EQ(storage::cache_state().blocks, 0) << bytes;
    }
}

TEST_F(StoragePool, BlocksOfACallCutShortByAnExceptionAreFreed) {
    try {
        Tensor<float> partial(kPooledRows * 2, kCols);
        throw std::runtime_error("cut short");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(storage::cache_state().blocks, 0);
    { Tensor<float> finished(kPooledRows * 2, kCols); }
    EXPECT_EQ(storage::cache_state().blocks, 1);
}

// A block cached for longer than kIdleSeconds is freed by the next acquire or
// release, whichever comes first; until then it stays.
TEST_F(StoragePool, IdleBlocksAreFreedAtTheNextAcquireOrRelease) {
    using std::chrono::nanoseconds;
    const auto idle = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(storage::kIdleSeconds));
    const std::size_t unit = storage::kPooledBytes;
    struct Case {
        nanoseconds waited;
        bool old_kept;
    };
    const Case cases[] = {{nanoseconds(0), true}, {idle, true}, {idle + nanoseconds(1), false}, {idle * 1000, false}};
    for (const bool by_release : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (by_release ? "release" : "acquire") << " after "
                                              << c.waited.count() << " ns");
            storage::empty_cache();
            { Tensor<float> old(kPooledRows * 2, kCols); }
            ASSERT_EQ(storage::cache_state().blocks, 1);
            {
                if (!by_release) move_clock_on(c.waited);
                // Too large for the old block: a new one, the old one only looked at.
                Tensor<float> fresh(kPooledRows * 9, kCols);
                EXPECT_EQ(storage::cache_state().blocks, by_release || c.old_kept ? 1 : 0);
                if (by_release) move_clock_on(c.waited);
            }
            const storage::CacheState state = storage::cache_state();
            EXPECT_EQ(state.blocks, c.old_kept ? 2 : 1);
            EXPECT_EQ(state.bytes, unit * (c.old_kept ? 2 + 9 : 9));
        }
    }
}

// A request after a long pause takes the idle block that fits it rather than a
// fresh one (whose every page would fault again), and the other blocks count as
// released then: the run that left them is back and wants them next. Those it
// does not take are freed once idle again.
TEST_F(StoragePool, AnIdleBlockThatFitsIsTakenAndTheOthersWaitAgain) {
    using std::chrono::nanoseconds;
    const auto idle = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(storage::kIdleSeconds));
    const float* kept = nullptr;
    const float* other = nullptr;
    {
        Tensor<float> map(kPooledRows * 16, kCols);
        Tensor<float> image(kPooledRows * 2, kCols);
        kept = image.data();
        other = map.data();
    }
    ASSERT_EQ(storage::cache_state().blocks, 2);
    move_clock_on(idle * 10);
    Tensor<float> next(kPooledRows * 2, kCols);
    EXPECT_EQ(next.data(), kept);
    ASSERT_EQ(storage::cache_state().blocks, 1);
    move_clock_on(idle);
    {
        Tensor<float> next_map(kPooledRows * 16, kCols);
        EXPECT_EQ(next_map.data(), other);
    }
    move_clock_on(idle + nanoseconds(1));
    Tensor<float> unrelated(kPooledRows * 64, kCols);  // too large for the map's block, which is idle again
    EXPECT_EQ(storage::cache_state().blocks, 0);
}

TEST_F(StoragePool, CopiesAndMovesOfPooledTensorsKeepTheirOwnStorage) {
    Tensor<float> a(kPooledRows, kCols);
    for (int n = 0; n < a.length(); ++n) a.data()[n] = static_cast<float>(n);
    Tensor<float> b(a);
    ASSERT_NE(b.data(), a.data());
    b.data()[5] = -1.0f;
    EXPECT_EQ(a.data()[5], 5.0f);
    Tensor<float> c(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(c.data()[kPooledRows * kCols - 1], static_cast<float>(kPooledRows * kCols - 1));
    c = std::move(b);  // c's old block goes back to the cache
    EXPECT_EQ(c.data()[5], -1.0f);
    EXPECT_EQ(storage::cache_state().blocks, 1);
}

// Tensors made and released on several threads at once: no block is ever
// handed to two tensors, so every tensor keeps what its thread wrote.
TEST_F(StoragePool, ThreadsNeverShareABlock) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([id, &damaged] {
            for (int round = 0; round < kRounds; ++round) {
                Tensor<float> t(kPooledRows + (round % 3) * 16, kCols);
                const float mark = static_cast<float>(id * kRounds + round);
                float* d = t.data();
                const int n = t.length();
                for (int k = 0; k < n; k += 997) d[k] = mark;
                d[n - 1] = mark;
                std::this_thread::yield();
                for (int k = 0; k < n; k += 997) damaged += d[k] != mark;
                damaged += d[n - 1] != mark;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_LE(storage::cache_state().blocks, storage::kMaxCachedBlocks);
}

// A thread that is inside the pool's lock when another thread forks: the
// child, which has only the forking thread, must find the pool usable. The
// pool reads its idle clock with the lock held; this clock holds the lock
// there until the forking thread has entered fork() and is asleep: waiting for
// the lock in the pool's fork handler, or (had the pool none) in join() once
// the child was made with the lock held.
namespace {

std::atomic<bool> clock_entered{false};
std::atomic<bool> fork_entered{false};
std::atomic<pid_t> forking_thread{0};

// The state letter of a thread of this process ('R' running, 'S' asleep...).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
}

std::chrono::steady_clock::time_point clock_that_waits_for_a_fork() {
    if (!clock_entered.exchange(true)) {
        while (!fork_entered.load()) std::this_thread::yield();
        // A hang of the forking thread elsewhere must not hang this one.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (thread_state(forking_thread.load()) != 'S' && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    }
    return test_clock();
}

}  // namespace

TEST_F(StoragePool, AChildForkedWhileAnotherThreadHoldsThePoolCanUseIt) {
    // Registered after the pool's handler, so it runs first as fork() begins.
    static const int registered = pthread_atfork([] { fork_entered = forking_thread.load() != 0; }, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    storage::set_idle_clock(&clock_that_waits_for_a_fork);
    std::thread holder([] { Tensor<float> t(kPooledRows, kCols); });
    while (!clock_entered.load()) std::this_thread::yield();
    forking_thread = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            Tensor<float> t(kPooledRows, kCols);
            t.data()[0] = 1.0f;
        }
        _exit(0);
    }
    holder.join();
    // The child is done at once; one that still runs after a minute waits for
    // the lock for ever.
    int status = 0;
    bool ended = false;
    for (int waited_ms = 0; waited_ms < 60000 && !ended; waited_ms += 10) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child waits for the pool's lock";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
