#include "tensor/storage_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

#include <pthread.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Cached blocks are marked unreachable for the memory checkers, so that a read
// or write through a released tensor's storage is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define SARNOVIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SARNOVIX_ASAN 1
#endif
#endif
#if defined(SARNOVIX_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SARNOVIX_VALGRIND 1
#endif

namespace tensor::storage {
namespace {

using Clock = std::chrono::steady_clock;

// The clock of the idle times: steady_clock's, unless set_idle_clock replaced it.
Clock::time_point steady_now() { return Clock::now(); }
std::atomic<IdleClock> idle_clock{&steady_now};

Clock::time_point idle_now() { return idle_clock.load(std::memory_order_acquire)(); }

// Each block starts with this header, 64 bytes before the storage it hands out.
struct Header {
    std::byte* raw;         // what array-new returned, or where the block's own mapping starts
    std::size_t capacity;   // usable bytes from the storage on
    std::size_t mapped;     // the length of the block's own mapping at raw; 0 for array-new
};
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHeaderRoom = 64;
static_assert(sizeof(Header) <= kHeaderRoom);
// Capacities are rounded up to this, so that sizes a few rows apart share blocks.
constexpr std::size_t kGranule = std::size_t{64} << 10;

Header* header_of(void* block) { return reinterpret_cast<Header*>(static_cast<std::byte*>(block) - kHeaderRoom); }

void mark_unusable(void* block, std::size_t bytes) {
#if defined(SARNOVIX_ASAN)
    ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
#if defined(SARNOVIX_VALGRIND)
    VALGRIND_MAKE_MEM_NOACCESS(block, bytes);
#endif
    (void)block;
    (void)bytes;
}

// The first `bytes` usable and uninitialised, the rest of the capacity not.
void mark_handed_out(void* block, std::size_t bytes, std::size_t capacity) {
#if defined(SARNOVIX_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
#if defined(SARNOVIX_VALGRIND)
    VALGRIND_MAKE_MEM_UNDEFINED(block, bytes);
#endif
    mark_unusable(static_cast<std::byte*>(block) + bytes, capacity - bytes);
}

// Blocks of at least kLargeBlock bytes are mappings of their own: they start
// at a huge-page boundary, span whole huge pages and ask the kernel to back
// them with transparent huge pages where it allows them, so that a fresh image
// takes a few page faults per 2 MiB instead of one per 4 KiB. The page before
// the storage holds the header. A large request that no cached block fits
// takes the largest cached large block below it and extends its mapping
// (mremap): only the added part is fresh memory, the pages it had are kept.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
#if defined(__linux__)
constexpr bool kMappedBlocks = true;
#else
constexpr bool kMappedBlocks = false;
#endif

bool is_large(std::size_t capacity) { return kMappedBlocks && capacity >= kLargeBlock; }

std::size_t rounded_capacity(std::size_t capacity) {
    return capacity >= kLargeBlock ? (capacity + kHugePage - 1) / kHugePage * kHugePage : capacity;
}

std::byte* aligned_after(std::byte* raw, std::size_t offset, std::size_t alignment) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + offset;
    return raw + ((first + alignment - 1) / alignment * alignment - reinterpret_cast<std::uintptr_t>(raw));
}

#if defined(__linux__)
std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Only a hint; the memory and its contents are unchanged.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    madvise(data, bytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// An address range of `bytes` plus a huge page, reserved (no access); the
// block's mapping goes at its first huge-page boundary past a page, and the
// rest is given back.
struct Reservation {
    std::byte* start;
    std::size_t length;
    std::byte* block;  // the storage: a huge-page boundary, one page after the mapping's start
};

Reservation reserve(std::size_t capacity, int protection) {
    const std::size_t length = capacity + page_size() + kHugePage;
    // Only the range that is never written goes without the commit charge.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (protection == PROT_NONE ? MAP_NORESERVE : 0);
    void* start = mmap(nullptr, length, protection, flags, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
    auto* bytes = static_cast<std::byte*>(start);
    return {bytes, length, aligned_after(bytes, page_size(), kHugePage)};
}

// Gives back what lies outside [block - page, block + capacity) of `r`.
void trim(const Reservation& r, std::size_t capacity) {
    std::byte* const first = r.block - page_size();
    std::byte* const end = r.block + capacity;
    if (first > r.start) munmap(r.start, static_cast<std::size_t>(first - r.start));
    if (r.start + r.length > end) munmap(end, static_cast<std::size_t>(r.start + r.length - end));
}

void* new_mapped_block(std::size_t capacity) {
    const Reservation r = reserve(capacity, PROT_READ | PROT_WRITE);
    trim(r, capacity);
    Header* header = reinterpret_cast<Header*>(r.block - kHeaderRoom);
    header->raw = r.block - page_size();
    header->capacity = capacity;
    header->mapped = capacity + page_size();
    // The whole mapping, header page included, so that it stays one mapping
    // of the kernel's (mremap moves only a range within one).
    advise_huge_pages(header->raw, header->mapped);
    return r.block;
}

// The block's mapping extended to `capacity`, moved to a new huge-page boundary
// when it cannot grow where it is; null (the block unchanged) when the kernel
// refuses.
void* grown_block(void* block, std::size_t capacity) noexcept {
    Header* header = reinterpret_cast<Header*>(static_cast<std::byte*>(block) - kHeaderRoom);
    Reservation r{};
    try {
        r = reserve(capacity, PROT_NONE);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::byte* const first = r.block - page_size();
    void* moved = mremap(header->raw, header->mapped, capacity + page_size(), MREMAP_MAYMOVE | MREMAP_FIXED, first);
    if (moved == MAP_FAILED) {
        munmap(r.start, r.length);
        return nullptr;
    }
    trim(r, capacity);
    Header* grown = reinterpret_cast<Header*>(r.block - kHeaderRoom);
    grown->raw = first;
    grown->capacity = capacity;
    grown->mapped = capacity + page_size();
    advise_huge_pages(first, grown->mapped);
    return r.block;
}
#endif

void* new_block(std::size_t capacity) {
#if defined(__linux__)
    if (is_large(capacity)) return new_mapped_block(capacity);
#endif
    std::byte* raw = new std::byte[capacity + kHeaderRoom + kAlign];
    std::byte* block = aligned_after(raw, kHeaderRoom, kAlign);
    Header* header = header_of(block);
    header->raw = raw;
    header->capacity = capacity;
    header->mapped = 0;
    return block;
}

// The checkers must see the whole block as ordinary memory again before it
// leaves the pool's hands or moves.
void mark_plain(void* block, std::size_t capacity) {
#if defined(SARNOVIX_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, capacity);
#endif
#if defined(SARNOVIX_VALGRIND)
    VALGRIND_MAKE_MEM_UNDEFINED(block, capacity);
#endif
    (void)block;
    (void)capacity;
}

void delete_block(void* block) {
    Header* header = header_of(block);
    mark_plain(block, header->capacity);
#if defined(__linux__)
    if (header->mapped != 0) {
        munmap(header->raw, header->mapped);
        return;
    }
#endif
    delete[] header->raw;
}

struct Cached {
    void* block;
    std::size_t capacity;
    Clock::time_point since;
};

class Cache {
public:
    // Takes the smallest block that fits (of equal ones the most recently
    // released, whose storage is the likeliest to be still in the processor's
    // caches), so that the larger ones stay for larger images. Else, for a
    // large request, the largest large block below it, to be grown (`grow`
    // set); else null. The blocks that have waited long are freed, except
    // when the block that fits is one of them: work of the kind that left them
    // has come back after a pause, and its next requests will want the others
    // too (freeing them for fresh ones of the same sizes would only cost those
    // requests their page faults), so they all count as released now.
    void* take(std::size_t bytes, Cached (&freed)[kMaxCachedBlocks], int& freed_count, bool& grow) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = idle_now();
        int best = best_fit(bytes);
        if (best >= 0 && idle_since(now, entries_[best].since)) {
            for (int k = 0; k < count_; ++k) entries_[k].since = now;
        } else {
            drop_idle(now, freed, freed_count);
            best = best_fit(bytes);
        }
        const int below = best < 0 ? largest_large_below(bytes) : -1;
        // Only to a size the cache may keep (so never near SIZE_MAX either).
        grow = best < 0 && below >= 0 && is_large(bytes) && bytes <= kMaxCachedBlockBytes;
        const int chosen = best >= 0 ? best : grow ? below : -1;
        if (chosen < 0) return nullptr;
        void* block = entries_[chosen].block;
        remove(chosen);
        return block;
    }

    // Keeps a block, pushing out the oldest as the bounds require; what leaves
    // the cache (possibly the block itself) goes to `freed`.
    void keep(void* block, std::size_t capacity, std::size_t limit, Cached (&freed)[kMaxCachedBlocks + 1],
              int& freed_count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = idle_now();
        drop_idle(now, freed, freed_count);
        if (capacity > limit || capacity > kMaxCachedBlockBytes) {
            freed[freed_count++] = {block, capacity, now};
            return;
        }
        while (count_ == kMaxCachedBlocks || bytes_ + capacity > limit) {
            freed[freed_count++] = entries_[0];
            remove(0);
        }
        entries_[count_++] = {block, capacity, now};
        bytes_ += capacity;
    }

    int take_all(Cached (&freed)[kMaxCachedBlocks]) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int n = count_;
        std::copy(entries_, entries_ + n, freed);
        count_ = 0;
        bytes_ = 0;
        return n;
    }

    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

    CacheState state() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {bytes_, count_};
    }

private:
    // The smallest block of at least `bytes` and at most four times that, of
    // equal ones the most recently released; or -1.
    // The largest large block smaller than `bytes`, or -1.
    int largest_large_below(std::size_t bytes) const {
        int below = -1;
        for (int k = count_ - 1; k >= 0; --k) {
            const std::size_t c = entries_[k].capacity;
            if (c < bytes && is_large(c) && (below < 0 || c > entries_[below].capacity)) below = k;
        }
        return below;
    }

    int best_fit(std::size_t bytes) const {
        int best = -1;
        for (int k = count_ - 1; k >= 0; --k) {
            const std::size_t c = entries_[k].capacity;
            if (c >= bytes && c / 4 <= bytes && (best < 0 || c < entries_[best].capacity)) best = k;
        }
        return best;
    }

    static bool idle_since(Clock::time_point now, Clock::time_point since) {
        return now - since > std::chrono::duration<double>(kIdleSeconds);
    }

    template <std::size_t N>
    void drop_idle(Clock::time_point now, Cached (&freed)[N], int& freed_count) {
        // Entries are in release order, oldest first.
        while (count_ > 0 && idle_since(now, entries_[0].since)) {
            freed[freed_count++] = entries_[0];
            remove(0);
        }
    }

    void remove(int k) {
        bytes_ -= entries_[k].capacity;
        std::copy(entries_ + k + 1, entries_ + count_, entries_ + k);
        --count_;
    }

    std::mutex mutex_;
    Cached entries_[kMaxCachedBlocks] = {};
    int count_ = 0;
    std::size_t bytes_ = 0;
};

// Never destroyed: tensors may be released during the process's exit, after
// static objects are gone. Cached blocks stay reachable from it.
// One cache per process: this code is linked once, into the core library that
// every module of the process uses.
//
// fork() copies only the thread that calls it: a child made while another
// thread held the cache's mutex would find it locked for ever. The forking
// thread therefore takes the mutex for the moment of the fork (so no other
// thread holds it), and parent and child each let it go after.
Cache* forked_cache = nullptr;  // the cache, for the fork handlers

Cache* make_cache() {
    forked_cache = new Cache();
    pthread_atfork([] { forked_cache->lock_for_fork(); }, [] { forked_cache->unlock_after_fork(); },
                   [] { forked_cache->unlock_after_fork(); });
    return forked_cache;
}

Cache& cache() {
    static Cache* const instance = make_cache();
    return *instance;
}

// Made as the library loads, so that no fork can find another thread inside
// the one-time initialisation.
[[maybe_unused]] const bool cache_made_at_load = (cache(), true);

void delete_blocks(const Cached* blocks, int n) {
    for (int k = 0; k < n; ++k) delete_block(blocks[k].block);
}

std::size_t physical_memory() {
#if defined(__linux__)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
    return std::size_t{2} << 30;
}

}  // namespace

std::size_t cache_limit_bytes() {
    static const std::size_t limit =
        std::clamp(physical_memory() / 8, std::size_t{256} << 20, std::size_t{4} << 30);
    return limit;
}

void* acquire(std::size_t bytes) {
    Cached freed[kMaxCachedBlocks];
    int freed_count = 0;
    bool grow = false;
    void* block = cache().take(bytes, freed, freed_count, grow);
    delete_blocks(freed, freed_count);
#if defined(__linux__)
    if (block != nullptr && grow) {
        const std::size_t wanted = rounded_capacity((bytes + kGranule - 1) / kGranule * kGranule);
        mark_plain(block, header_of(block)->capacity);
        void* grown = wanted >= bytes && wanted <= kMaxCachedBlockBytes ? grown_block(block, wanted) : nullptr;
        if (grown == nullptr) delete_block(block);
        block = grown;
    }
#endif
    std::size_t capacity = 0;
    if (block != nullptr) {
        capacity = header_of(block)->capacity;
    } else {
        if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
        capacity = rounded_capacity((bytes + kGranule - 1) / kGranule * kGranule);
        try {
            block = new_block(capacity);
        } catch (const std::bad_alloc&) {
            // The cache may be what stands in the way.
            empty_cache();
            block = new_block(capacity);
        }
    }
    mark_handed_out(block, bytes, capacity);
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    // Released while an exception unwinds the stack: a call cut short (by
    // Ctrl-C or an error) gives its memory back at once.
    if (std::uncaught_exceptions() > 0) {
        delete_block(block);
        return;
    }
    const std::size_t capacity = header_of(block)->capacity;
    mark_unusable(block, capacity);
    Cached freed[kMaxCachedBlocks + 1];
    int freed_count = 0;
    cache().keep(block, capacity, cache_limit_bytes(), freed, freed_count);
    delete_blocks(freed, freed_count);
}

CacheState cache_state() { return cache().state(); }

void set_idle_clock(IdleClock clock) noexcept {
    idle_clock.store(clock != nullptr ? clock : &steady_now, std::memory_order_release);
}

void empty_cache() noexcept {
    Cached freed[kMaxCachedBlocks];
    const int n = cache().take_all(freed);
    delete_blocks(freed, n);
}

}  // namespace tensor::storage
