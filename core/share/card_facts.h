// The facts of share cards gathered from the library: one detection per
// requested photo scored against library-wide tallies, and the first
// capture time of the species of a filter scope. Both read only; neither
// fails: a failed query leaves the facts it would have given absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"

namespace quillo_core::share {

// One detection row read for a requested photo.
struct CardFactsDet {
    std::string photo_id;
    std::optional<std::string> species;
    std::optional<float> rarity;
    std::optional<float> aesthetics;
    std::optional<std::string> focus_label;
    std::optional<std::string> focus_label_advanced;
    std::optional<float> box_area;
    std::optional<std::string> captured_at;
    std::optional<std::string> country;
    std::optional<std::string> country_lower;  // lower-cased by the database, as the tally is
};

// The most photos scored per request.
inline constexpr std::size_t kCardFactsMaxIds = 120;

// {"facts": {photo id: card facts}} for the first 120 non-blank `ids`;
// `hints[i]` names the species wanted on the i-th retained id. `floor` is
// the detector confidence floor.
nlohmann::json card_facts_value(db::Connection& conn, const std::vector<std::string>& ids,
                                const std::vector<std::string>& hints, float floor);

// {"firstSeen": {species: first capture time}} for the species of `scope`,
// over all time.
nlohmann::json first_seen_value(db::Connection& conn, const quillo_tauri::server::CardScope& scope, float floor);

}  // namespace quillo_core::share
