// Checks, before anything is written, that no output of a render replaces one of its sources or another output.
#pragma once

#include <string>
#include <vector>

namespace vbcli {

// The files of one frame: what it reads and what it would write.
struct FrameFiles {
    int frame = 0;
    struct Source {
        std::string role;  // "depth map", "input", "texture"
        std::string path;
    };
    std::vector<Source> sources;
    std::string output;
    bool writes = true;  // false for a frame that is skipped: its sources still count, its output does not
};

// Throws CliError(2) naming both files when a frame's output is, by name or by file identity (hard and
// symbolic links, "..", another spelling of the same folder), one of the sources of any frame or another
// frame's output; standard input counts by the identity of the file redirected to it. Also refuses an output that
// is write-protected (unless allowed) or that no picture can be written to (a folder, a block device, a socket).
// `sequence` only shapes the messages.
void CheckOutputsSpareSources(const std::vector<FrameFiles> &frames, bool sequence);

}  // namespace vbcli
