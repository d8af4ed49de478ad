// Large pixel buffers backed by huge pages: advice given before a buffer is first written, so that filling it
// faults 2 MiB at a time instead of 4 KiB.
#pragma once

#include <cstddef>
#include <vector>

namespace vbhost {

// Asks the kernel to back the whole huge pages inside [data, data + bytes) with huge pages when they are first
// touched. Only advice: nothing happens on systems without it, for small buffers, or where the kernel refuses.
// Memory already touched keeps its pages.
void AdviseHugePages(const void *data, std::size_t bytes);

// Makes room for n elements in a vector that has none yet, untouched, with the advice above: the caller then
// appends every element, which is where the pages are faulted in (and nothing is zero-filled first).
template <typename T>
void ReserveFresh(std::vector<T> &v, std::size_t n) {
    v.reserve(n);
    AdviseHugePages(v.data(), n * sizeof(T));
}

}  // namespace vbhost
