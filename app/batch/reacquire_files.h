// The runner of file re-read batches: each photo of a folder source or of
// the independent files is taken back to its own file and refreshed from it
// as if its pixels had changed; what could not be read is recorded in the
// skip log with the label "reacquire".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/batch/batch_context.h"

namespace quillo_tauri::server::reacquire {

// Runs batch `seq` (a dispatched `ReacquireFiles`) to its end on the calling
// thread. Skip reasons: "unknown_photo", "source_missing", "read_error",
// "decode_error".
void run_reacquire_files(const BatchContext& state, std::uint64_t seq, const std::string& catalog,
                         const std::vector<std::string>& lr_ids);

// Registers it as the `ReacquireFiles` runner.
void register_reacquire_files_runner(const BatchContext& state);

}  // namespace quillo_tauri::server::reacquire
