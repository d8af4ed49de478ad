// Huge-page advice for the large buffers of worlds, layers and pictures, and their first touch spread over threads.
#include "host/huge_pages.h"

#include "host/thread_pool.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vbhost {

void AdviseHugePages(const void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (data == nullptr || bytes < 2 * kHuge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {
thread_local int t_fresh_threads = 1;
}  // namespace

FreshPageThreads::FreshPageThreads(int threads) : previous_(t_fresh_threads) { t_fresh_threads = threads; }
FreshPageThreads::~FreshPageThreads() { t_fresh_threads = previous_; }

void PopulateFresh(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096, kChunk = std::uintptr_t(4) << 20, kLeast = std::uintptr_t(16) << 20;
    const int threads = t_fresh_threads;
    if (data == nullptr || threads < 2 || bytes < kLeast) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
    const A_long chunks = A_long((end - begin + kChunk - 1) / kChunk);
    // Advice only: a kernel without it says EINVAL, and the pages are then faulted in where first written.
    SpreadIterations(threads, chunks, [&](int, A_long i) {
        const std::uintptr_t at = begin + std::uintptr_t(i) * kChunk;
        const std::uintptr_t to = end - at < kChunk ? end : at + kChunk;
        madvise(reinterpret_cast<void *>(at), to - at, MADV_POPULATE_WRITE);
        return PF_Err(PF_Err_NONE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace vbhost
