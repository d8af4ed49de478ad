// An exclusive claim of one frame's output, so that processes sharing a sequence never render a frame twice.
#pragma once

#include <string>

namespace vbcli {

// A lock (flock) on ".NAME.claim" beside the output NAME, held while the frame renders. The kernel lets it go
// when the process dies, so that a crashed node's frames are taken by the next process; the file is removed when
// the claim is released.
class OutputClaim {
public:
    OutputClaim() = default;
    OutputClaim(const OutputClaim &) = delete;
    OutputClaim &operator=(const OutputClaim &) = delete;
    OutputClaim(OutputClaim &&other) noexcept;
    OutputClaim &operator=(OutputClaim &&other) noexcept;
    ~OutputClaim() { Release(); }

    // True once the claim is ours; false when another process holds it. Throws CliError(2) naming the claim
    // file when it cannot be made (its folder is missing or cannot be written).
    bool Take(const std::string &output);
    void Release();

private:
    int fd_ = -1;
    std::string path_;
};

// The claim file of an output: ".NAME.claim" in its folder.
std::string ClaimPath(const std::string &output);

}  // namespace vbcli
