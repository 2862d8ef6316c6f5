// The label catalog: one row per identifiable taxon. A row's position is the
// key of its vectors in every index shard and the catalogId of candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::bioclip {

// Rank positions: kingdom, phylum, class, order, family, genus, epithet.
inline constexpr std::size_t kRankCount = 7;
inline constexpr std::size_t kGenusRank = 5;
inline constexpr std::size_t kEpithetRank = 6;

struct CatalogLabel {
    std::vector<std::optional<std::string>> ranks;  // normally 7; shorter lists leave the rest absent
    std::optional<std::string> common_name;
};

// A ".json" file (array of [ranks, common name]) or a DuckDB database with
// table bioclip_catalog, opened read-only.
Result<std::vector<CatalogLabel>> load_catalog(const std::filesystem::path& path);
Result<std::vector<CatalogLabel>> load_catalog_duckdb(const std::filesystem::path& path);

// "Genus epithet (Common)", else the lowest present rank, else "?".
std::string format_label(const std::vector<std::optional<std::string>>& ranks,
                         const std::optional<std::string>& common_name);
// One member per present rank under kingdom … species (epithet alone).
nlohmann::json format_taxonomy(const std::vector<std::optional<std::string>>& ranks);

// "Genus epithet" -> 1-based position of the first row naming it.
std::unordered_map<std::string, std::uint32_t> build_dex(const std::vector<CatalogLabel>& catalog);

}  // namespace quillo_core::bioclip
