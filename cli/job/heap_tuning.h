// How the C library's heap is set up for a render's frames, once, before the first picture is read.
#pragma once

#include <cstdint>

namespace vbcli {

// For frames of about `frame_bytes` each: small enough frames keep freed memory for the next ones and render
// from a heap range backed by huge pages; larger ones leave the C library's defaults.
void PrepareHeapForFrames(std::uint64_t frame_bytes);

}  // namespace vbcli
