// The species page from the home index: the twin of the database answer,
// one card per species (and per named dog breed when breed cards are on),
// computed in one pass over the photos of the scope.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// One photo of a card as a cover: the photo row, its id text (a view into
// the index), the cover score of its best box for the card and that box.
struct CoverEntry {
    std::uint32_t photo = 0;
    std::string_view lr_id;
    float score = 0;
    std::array<float, 4> box{};
};

// Keeps a card's three best photos, best first: a higher score wins, an
// equal score goes to the smaller photo id text (byte order). A candidate
// goes before the first entry it beats, or last; the list is then cut to 3.
void push_cover(std::vector<CoverEntry>& covers, const CoverEntry& candidate);

// {"cards", "count", "rankLevelCount", "photosDistinct", "familiesDistinct",
// "placesDistinct", "validatedPhotos"}, the same reply as the database
// answer for the boxes of `scope` at or above `threshold` (or without a
// detector confidence). None when the index cannot answer the scope.
std::optional<nlohmann::json> species_cards_value(const home_index::HomeIndex& ix,
                                                  const quillo_tauri::server::CardScope& scope,
                                                  const collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_core::home_index_agg
