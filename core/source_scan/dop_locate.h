// Where the walk and the scan plan look for a photo's DxO PhotoLab sidecar:
// the photo's full path with ".dop" appended, then its folder joined with
// its stem and ".dop" (when that differs). Kept here so that the walk and the
// plan agree with each other on the rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::source_scan {

// The candidate sidecar paths of a photo path, in order; looks at no file.
std::vector<std::string> dop_candidates(std::string_view photo);

// The first candidate that exists as a regular file (links followed).
std::optional<std::string> find_dop_path(std::string_view photo);

}  // namespace quillo_core::source_scan
