// Which boxes of one photo a batch validation acts on, and how many of the
// photo's boxes it leaves undecided.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::batch_target {

// One box of a photo that a batch validation may touch, in detection id order.
struct PendingBox {
    std::string label;                    // the top candidate's label; empty when none
    std::vector<std::string> rank_names;  // the top candidate's genus, then family (empty when unknown)
    std::optional<std::string> validated;  // the decided species; only for validated or overridden boxes
    std::int64_t id = 0;
};

// The text before the first " (", trimmed and lower-cased (full Unicode).
std::string species_key(std::string_view text);

// The ids of the boxes the wanted species names: every box when `all` is set
// or the name is blank; else the boxes whose name (the decision, else the top
// label) has the name's key, or, for a rank-level name such as "Corvus sp.",
// the boxes of that genus, and the undecided boxes whose top candidate's
// genus or family it is. When none matches: the only box of a one-box photo,
// otherwise none (the photo is ambiguous).
std::optional<std::vector<std::int64_t>> boxes_to_validate(std::span<const PendingBox> boxes, std::string_view wanted,
                                                           bool all);

// Undecided boxes whose id is not among `chosen`.
std::uint64_t left_to_review(std::span<const PendingBox> boxes, std::span<const std::int64_t> chosen);

}  // namespace quillo_core::batch_target
