#include "core/support/memory.h"

#include <malloc.h>

namespace quillo_core::memory {

namespace {

// Blocks of this size or more are mapped on their own: the frames a
// worker decodes a camera photo into (20 MiB and more) go back to the
// system when the photo is done. Smaller blocks (rows, strings, the
// database's blocks, most model activations) stay in the heaps, where
// reusing them is cheap: a lower threshold cost a quarter of the speed of
// a single worker for little memory.
constexpr int kLargeBlockBytes = 16 << 20;

}  // namespace

void return_large_blocks_to_system() {
    // A fixed threshold also stops the library from moving it on its own.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace quillo_core::memory
