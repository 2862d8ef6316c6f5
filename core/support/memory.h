// How the process hands memory back to the system.
#pragma once

namespace quillo_core::memory {

// Large blocks (the frames a camera photo is decoded into) are mapped on
// their own and unmapped when freed, whatever sizes came before. The C
// library would otherwise raise its threshold to the largest block freed so
// far and serve the next ones from each thread's heap, which keeps the most
// each worker ever held resident after it is done with it. Called once,
// early, by the program's entry point.
void return_large_blocks_to_system();

}  // namespace quillo_core::memory
