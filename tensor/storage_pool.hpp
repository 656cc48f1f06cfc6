// Storage for large tensors, kept for reuse after release.
//
// A fresh large block costs a page fault and a cleared page for every 4 KiB
// (or 2 MiB) it spans, on every call that makes a new image: often more than
// the image operation itself. Released large blocks are therefore kept in a
// small cache and handed to the next tensor of about the same size, whose
// storage is then already mapped. Blocks come from array-new of bytes and go
// back with array-delete when they leave the cache; on Linux, blocks of 4 MiB
// and more are mappings of their own instead, and a request of that size that
// no cached block fits grows the largest such block below it (mremap), so that
// only the added part is fresh memory.
//
// Bounds: at most kMaxCachedBlocks blocks and cache_limit_bytes() bytes are
// kept (about an eighth of physical memory, between 256 MiB and 4 GiB), none of
// them above kMaxCachedBlockBytes (a 16384 x 16384 image of floats, the largest
// image that is read by default; a fresh one of those costs as long as the
// pipeline's work on it); a block that has waited longer than kIdleSeconds is
// freed at the next acquire or release. A block released while an exception
// unwinds the stack (a call cut short by Ctrl-C or by an error) is freed at
// once. So a process that goes on with small tensors only gives the cache back
// after its next large one, and one that stops altogether keeps at most the
// byte limit.
//
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace tensor::storage {

// Requests of at least this many bytes go through the pool; smaller ones use
// plain array-new. From 128 KiB on, the C library maps fresh pages for a block
// (until its threshold moves up), so a block of that size costs page faults.
inline constexpr std::size_t kPooledBytes = std::size_t{128} << 10;
inline constexpr int kMaxCachedBlocks = 16;
inline constexpr std::size_t kMaxCachedBlockBytes = std::size_t{1} << 30;
inline constexpr double kIdleSeconds = 2.0;

// An uninitialised block of at least `bytes` bytes, aligned to 64 bytes: the
// smallest cached block of at least that size and at most four times it (of
// equal ones the most recently cached); else, for 4 MiB or more, the largest
// cached block of 4 MiB or more below it, grown; else a new one.
// Throws std::bad_alloc when memory runs out even after the cache is emptied.
void* acquire(std::size_t bytes);

// Takes back a block from acquire (null is ignored). Never throws.
void release(void* block) noexcept;

// Bytes the cache may hold.
std::size_t cache_limit_bytes();

// What the cache holds now.
struct CacheState {
    std::size_t bytes;
    int blocks;
};
CacheState cache_state();

// Frees every cached block.
void empty_cache() noexcept;

// The clock that idle times are read from: std::chrono::steady_clock::now
// unless replaced. set_idle_clock(now) makes this copy's acquire and release
// read `now` instead, from then on (it must be thread-safe and never go back);
// set_idle_clock(nullptr) puts steady_clock back. For tests, which move a
// clock of their own on instead of waiting; blocks cached under one clock are
// best freed (empty_cache) before switching to another.
using IdleClock = std::chrono::steady_clock::time_point (*)();
void set_idle_clock(IdleClock now) noexcept;

}  // namespace tensor::storage
