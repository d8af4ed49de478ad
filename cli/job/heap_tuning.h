// How the C library's heap is set up for the pictures of a render or a decode, once, before the first is read.
#pragma once

#include <cstdint>

namespace vbcli {

// Pictures are made in a heap range backed by huge pages, and freed memory is kept for the next frames.
void PrepareHeapForPictures();
// The same for a render's frames of about `frame_bytes` each (the estimate), unless they are large and read from
// pictures deeper than 8 bits, which keep the C library's defaults.
void PrepareHeapForFrames(std::uint64_t frame_bytes, bool eight_bit_sources);

}  // namespace vbcli
