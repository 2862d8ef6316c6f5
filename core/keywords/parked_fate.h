// What the replay of a catalog's backlog does with one parked keyword
// operation, judged from the live operations sent for the same photo after
// it was parked (a replayed stale removal would otherwise undo a newer
// write), and the root marker a parked removal may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/store/pending_keywords.h"

namespace quillo_core::keywords {

// U+001F then "root:": the first keyword of a parked removal that names its
// own root; the root keyword follows it in the same element.
inline constexpr std::string_view kRootMarker = "\x1froot:";

// The keyword list of a parked removal under an explicit root.
std::vector<std::string> park_with_root(std::string_view root, std::vector<std::string> names);

// Splits a parked list into (root, names): the root when the first element
// begins with the marker (it may then be empty), else none and the list.
std::pair<std::optional<std::string>, std::vector<std::string>> unpark_root(std::vector<std::string> keywords);

namespace fate {
struct Replay {};
struct Trimmed {
    std::vector<std::string> names;  // the removal's names no later operation touched
};
struct Replan {};
struct Superseded {};
}  // namespace fate
using ParkedFate = std::variant<fate::Replay, fate::Trimmed, fate::Replan, fate::Superseded>;

// The fate of the parked row `id` of op `op` with `names` (after
// unpark_root), given the photo's live marks. Only marks numbered after the
// row count: any later rewrite supersedes it; a removal keeps the names no
// later mark touched; a parked rewrite with later marks is planned again; a
// write is superseded when a later mark names its leaf.
ParkedFate parked_fate(std::int64_t id, std::string_view op, std::span<const std::string> names,
                       std::span<const store::LiveMark> marks);

}  // namespace quillo_core::keywords
