// How the C library's heap is set up for a render's frames, once, before the first picture is read.
#pragma once

namespace vbcli {

// Frames keep freed memory for the next ones and render from a heap range backed by huge pages.
void PrepareHeapForFrames();

}  // namespace vbcli
