// How the C library's heap serves the pictures of a render's frames or of a decode: freed memory kept for the
// next frames, and one range of huge pages reserved before the first picture is made.
#include "cli/job/heap_tuning.h"

#include "cli/job/memory_budget.h"

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__GLIBC__) && defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vbcli {
namespace {

// Every frame allocates and frees pictures and worlds of tens of megabytes. By default the C library hands each
// of them back to the system, and the next one comes back as fresh pages whose faults cost more than the
// render itself; kept, freed memory serves the next frame its thread renders. All threads share the one arena
// that these thresholds and the huge pages below apply to: with arenas of their own, a second render thread kept
// faulting in fresh pages (about 2.7 MB per 1080p frame, some 8000 faults over 24 frames against 300 for one
// thread), and two threads spent a tenth more processor time than one. (The lock of a shared arena costs
// little: a frame makes few large allocations, and rand() no longer takes a lock, thread_random.cpp.)
void keepFreedMemoryForNextFrames() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_ARENA_MAX, 1);
#endif
}

// A frame's pictures and worlds take up to about 35 bytes per pixel (float projects; an 8-bit one about 11), all
// of it fresh memory, and faulting it in 4 KiB pages costs more than the render itself. Grows the heap once,
// before the first picture is read, by 768 MiB (a 4K frame takes about 90 MB in an 8-bit project, 280 MB in a
// float one) and asks the kernel to back that range with huge pages where it allows them, so that everything
// made later lands there and faults 2 MiB at a time. Nothing is touched here: the range costs address space,
// not memory.
// Must follow keepFreedMemoryForNextFrames, whose thresholds keep the range in the heap once freed. Left out under
// the sanitizers, whose allocators do not take memory from the heap and would mark the whole block on the way.
constexpr std::uint64_t kHugePageHeapBytes = std::uint64_t(768) << 20;

void reserveHugePageHeap() {
#if defined(__GLIBC__) && defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
    // Below the mapping and trimming thresholds set above, so the block comes from the heap and stays there.
    const std::size_t bytes = std::size_t(kHugePageHeapBytes);
    void *block = std::malloc(bytes);
    if (block == nullptr) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = page_size > 0 ? std::uintptr_t(page_size) : 4096;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    std::free(block);
    // Only advice: where the kernel refuses (or the block did not come from the heap) pages stay small.
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace

void PrepareHeapForPictures() {
    // Before the first picture is made. Under ulimit -v the reserved range would count against the limit as if
    // it were used.
    keepFreedMemoryForNextFrames();
    if (!AddressSpaceLimited()) reserveHugePageHeap();
}

void PrepareHeapForFrames(std::uint64_t frame_bytes, bool eight_bit_sources) {
    // Frames up to about 1080p (a third of the reserved range), and frames of any size read from 8-bit pictures,
    // render from the heap. Mapped each on its own, a 4K frame's pictures fault in 4 KiB pages at their ends: a
    // 16-bit 4K frame from an 8-bit PNG took some 5,500 faults and a quarter of its time. A larger frame read from
    // deeper pictures (16-bit, float) keeps the C library's own ways: its picture as read, in floats, is freed once
    // the host holds its layer, and the larger worlds made next cannot use the hole it leaves (a float 4K frame
    // from a float OpenEXR file took 364 MiB from the heap, 261 MiB mapped).
    if (eight_bit_sources || frame_bytes <= kHugePageHeapBytes / 3) PrepareHeapForPictures();
}

}  // namespace vbcli
