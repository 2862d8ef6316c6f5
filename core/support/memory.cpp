#include "core/support/memory.h"

#include <malloc.h>

namespace quillo_core::memory {

namespace {

// Blocks of this size or more are mapped on their own: strings, rows and
// the database's 256 KiB blocks stay below it; a frame, a photo's bytes or
// a feature map does not.
constexpr int kLargeBlockBytes = 1 << 20;

}  // namespace

void return_large_blocks_to_system() {
    // A fixed threshold also stops the library from moving it on its own.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace quillo_core::memory
