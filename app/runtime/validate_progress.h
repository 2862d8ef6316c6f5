// The progress of the batch validation of boxes, which GET
// /validate-progress reports: while `active`, `done` of `total` steps, where
// planning takes the first half and keyword delivery the second. Two batches
// running at once write the same record; the last writer wins.
#pragma once

#include <cstdint>

namespace quillo_tauri::server {

struct ValidateProgress {
    bool active = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const ValidateProgress&) const = default;
};

}  // namespace quillo_tauri::server
