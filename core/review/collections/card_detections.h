// The boxes a species card stands for: those of the card's photos whose
// species key is the card's species (and, for a dog card, whose breed is
// the card's), keyed exactly as the card listing keys them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::collections {

// Photo identifiers per statement.
inline constexpr std::size_t kCardChunk = 500;

// Whether a box of species key `key` and breed `box_breed` belongs to the
// card: the key equals the card's species byte for byte; a card breed
// (trimmed) must then equal the box's trimmed breed, except the breed
// "none" (any case), which takes boxes without breed and wolves.
bool box_in_card(const std::optional<std::string>& key, const std::optional<std::string>& box_breed,
                 std::string_view card_species, const std::optional<std::string>& card_breed);

// The ids of the boxes of photos `lr_ids` that belong to the card. Rejected
// boxes belong to no card; a candidate list that is not JSON gives the box
// no candidate. A failed statement is the error (earlier chunks' ids go with it).
Result<std::unordered_set<std::int64_t>> card_detection_ids(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            std::string_view card_species,
                                                            const std::optional<std::string>& card_breed);

}  // namespace quillo_core::collections
