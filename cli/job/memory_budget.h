// How much memory a frame takes and how much there is: the renderer's up-front check and its frames in flight.
#pragma once

#include "cli/pictures/picture.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vbcli {

// The peak memory, in bytes, of rendering one frame whose sources have the given shapes (the first is the layer
// that sets the output size) in a project of `project_bits`, written as a file of `file_bits`, at 1/downsample.
// Figures measured on 4K frames; see the README.
std::uint64_t EstimateFrameBytes(const std::vector<PictureShape> &sources, int project_bits, int file_bits,
                                 int downsample);

// The memory this process may still use: the least of the memory the system has available, what the address
// space limit (ulimit -v) leaves, and what the control group's memory limit leaves; `limit` names which.
struct MemoryAvailable {
    std::uint64_t bytes = 0;
    std::string limit;  // "physical memory", "ulimit -v" or "control group limit"
};
MemoryAvailable AvailableMemory();

// Whether the address space is limited (ulimit -v): then reserving address space costs as much as using memory.
bool AddressSpaceLimited();

// "1.5 GiB", "820 MiB".
std::string FormatBytes(std::uint64_t bytes);

// The memory frames in flight may take together: a frame takes its estimate before its pictures are read and
// gives it back once written, waiting while others hold what it needs.
class MemoryGate {
public:
    explicit MemoryGate(std::uint64_t total) : total_(total) {}
    // False, without waiting, for a frame that needs more than the whole budget.
    bool Acquire(std::uint64_t bytes);
    void Release(std::uint64_t bytes);

private:
    std::uint64_t total_, used_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace vbcli
