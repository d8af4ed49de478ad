// How the C library's heap is set up for the pictures of a render or a decode, once, before the first is read.
#pragma once

namespace vbcli {

// Pictures are made in a heap range backed by huge pages, and freed memory is kept for the next frames.
void PrepareHeapForPictures();

}  // namespace vbcli
