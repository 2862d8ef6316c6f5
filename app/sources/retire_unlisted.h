// Retiring the photos a whole listing of a source no longer holds: the one
// road every source's scan takes once it has judged its listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sources/photo_removal.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// The source's own judgement of the loss, by its own rule: none when it
// looks plausible, else why it does not (and nothing is retired).
using RetireVerdict = std::optional<std::string>;

// Removes the photos `gone` (their rows, boxes and journal entries, then
// their cached thumbnail and display image) under the removal gate's
// exclusive side, taken before the writer lock, when the verdict finds the
// loss plausible. `log_name` names the scan in the log lines (e.g.
// `lrcloud scan "X"`). Answers what was removed; none when nothing was (an
// implausible loss, or a failed removal, which leaves every photo and its
// cached images in place). No photo gone: nothing removed, nothing logged.
std::optional<RemovedCounts> retire_unlisted(const SourcesContext& state, std::string_view log_name,
                                             const std::vector<std::string>& gone, const RetireVerdict& implausible);

}  // namespace quillo_tauri::server
