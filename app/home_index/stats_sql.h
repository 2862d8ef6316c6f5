// The statistics card and the per-catalog statistics read from the
// database: the review counters, one scan over the boxes and one grouped
// query for the countries. The in-memory twin answers the same from the
// statistics facts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/home_index/groups.h"

namespace quillo_tauri::server {

// One distinct taxonomy chain (kingdom … species) and its boxes.
struct ChainTally {
    std::array<std::string, 7> ranks;
    std::int64_t validated = 0;
    std::int64_t unvalidated = 0;
};

using quillo_core::home_index_agg::SectionTallies;

struct StatsScan {
    std::vector<ChainTally> chains;  // sorted by rank texts
    std::map<std::string, std::uint64_t> class_counts;
    std::map<std::string, std::uint64_t> class_validated;
    std::map<std::string, std::set<std::int64_t>> class_images;
    std::map<std::string, std::set<std::string>> class_species;
    std::map<std::string, std::uint64_t> class_images_validated;
    std::map<std::string, std::set<std::int64_t>> class_images_to_review;
    SectionTallies sections;
    // A statement failed or a row could not be read: the tallies are what
    // was read before.
    bool failed = false;
};

// The boxes that pass `floor` and are not rejected, of `catalog`'s photos
// when given (every box otherwise, with or without a photo row).
StatsScan stats_scan_scoped(quillo_core::db::Connection& conn, const std::optional<std::string>& catalog,
                            float floor);

// A card with whether any of its statements failed; the card is whole
// either way, a failed part counting nothing.
struct StatsCard {
    nlohmann::json value;
    bool failed = false;
};

// The whole library's card.
StatsCard stats_value(quillo_core::db::Connection& conn, float floor);
// The card of one catalog, with "catalog" and without "topSpecies" and
// "countryCounts".
StatsCard catalog_stats_value(quillo_core::db::Connection& conn, const std::string& catalog, float floor);

}  // namespace quillo_tauri::server
