// The few facts per detection that the statistics card and the catalog
// statistics need, far lighter than the home index: one row per detection
// of the database (rejected ones and ones without a photo included) and the
// number of photos overall and per catalog.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/home_index/home_index.h"
#include "core/support/error.h"

namespace quillo_core::home_index {

namespace stats_flag {
inline constexpr std::uint8_t kConfirmed = 1;
inline constexpr std::uint8_t kToReview = 2;
inline constexpr std::uint8_t kRejected = 4;
inline constexpr std::uint8_t kIdentified = 8;
inline constexpr std::uint8_t kNamesSpecies = 16;
inline constexpr std::uint8_t kPhotoExists = 32;
inline constexpr std::uint8_t kSomethingNull = 64;
}  // namespace stats_flag

// JSON values the consumers compute once per copy.
struct StatsMemo {
    mutable std::mutex mu;
    mutable std::unordered_map<std::uint32_t, nlohmann::json> map;

    StatsMemo() = default;
    StatsMemo(StatsMemo&& o) noexcept : map(std::move(o.map)) {}
    StatsMemo& operator=(StatsMemo&& o) noexcept {
        map = std::move(o.map);
        return *this;
    }
};

struct StatsFacts {
    Strs strs;
    std::vector<std::uint32_t> photo;
    std::vector<float> confidence;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint32_t> catalog, country, group, current_name, species_key;
    std::vector<std::uint8_t> section;
    std::vector<std::uint32_t> family, lineage, lineage_species;
    std::map<std::string, std::int64_t> catalog_photos;
    std::uint64_t generation = 0;
    std::uint64_t photo_total = 0;
    StatsMemo memo;

    std::size_t size() const { return photo.size(); }

    static StatsFacts empty(std::uint64_t generation);
    // Reads every detection on `conn`, held for the whole call.
    static Result<StatsFacts> build(db::Connection& conn, std::uint64_t generation);
};

// The query of the rows, 13 columns.
std::string stats_query_sql();

// Folds the rows of one chunk of the stats query into a worker's part.
struct StatsPart;
void fold_stats(StatsPart& part, const db::Chunk& chunk);

}  // namespace quillo_core::home_index
