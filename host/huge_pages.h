// Large pixel buffers backed by huge pages: advice given before a buffer is first written, so that filling it
// faults 2 MiB at a time instead of 4 KiB; and, for a frame that has threads of its own, faulted in on all of them.
#pragma once

#include <cstddef>
#include <vector>

namespace vbhost {

// Asks the kernel to back the whole huge pages inside [data, data + bytes) with huge pages when they are first
// touched. Only advice: nothing happens on systems without it, for small buffers, or where the kernel refuses.
// Memory already touched keeps its pages.
void AdviseHugePages(const void *data, std::size_t bytes);

// While one lives, the calling thread spreads the first touch of the fresh buffers it reserves (ReserveFresh) over
// `threads` threads of the process's pool, itself included; otherwise, and after, over none. The kernel clears a
// page on the thread that first touches it, and on a virtual machine whose memory has gone back to its host that is
// most of a large frame's time before its rows start: a frame that has the cores to itself does it on all of them.
class FreshPageThreads {
public:
    explicit FreshPageThreads(int threads);
    ~FreshPageThreads();
    FreshPageThreads(const FreshPageThreads &) = delete;
    FreshPageThreads &operator=(const FreshPageThreads &) = delete;

private:
    int previous_;
};

// Faults in [data, data + bytes) for writing, spread as FreshPageThreads says, where the system can (Linux
// MADV_POPULATE_WRITE) and the buffer is large. Only a speed-up: the memory and its contents are as before.
void PopulateFresh(void *data, std::size_t bytes);

// Makes room for n elements in a vector that has none yet, untouched, with the advice above: the caller then
// appends every element, which is where the pages are faulted in (and nothing is zero-filled first), unless they
// were faulted in here on several threads.
template <typename T>
void ReserveFresh(std::vector<T> &v, std::size_t n) {
    v.reserve(n);
    AdviseHugePages(v.data(), n * sizeof(T));
    PopulateFresh(v.data(), n * sizeof(T));
}

}  // namespace vbhost
