// The year recap: photos with animals, species, countries, the leading
// animal classes, the most photographed and the rarest species, and the
// favourite spot, over one year or the whole collection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::share {

// One detection row of the recap query.
struct RecapRaw {
    std::string photo_id;
    std::optional<std::string> country;
    std::optional<std::string> place;
    std::string state;
    std::optional<std::string> validated_species;
    std::string candidates;
    std::optional<float> focus;
    float rarity = 0.0f;
    std::optional<std::string> captured_at;
};

struct LabelCount {
    std::string label;
    std::int64_t count = 0;
    bool operator==(const LabelCount&) const = default;
};

struct SpeciesCount {
    std::string sci;
    std::string name;
    std::int64_t count = 0;
    bool operator==(const SpeciesCount&) const = default;
};

struct RecapStats {
    std::vector<LabelCount> category_counts;  // at most 5, most first
    std::optional<std::string> top_category;
    std::optional<SpeciesCount> top_species;
    std::optional<std::string> favourite_spot;
    std::optional<SpeciesCount> rarest_species;
    std::int64_t captures = 0;
    std::int64_t species = 0;
    std::int64_t countries = 0;
    std::int32_t year = 0;
};

inline constexpr std::size_t kRecapCategories = 5;

// Over the photos taken in `year`, or every photo when none. Nothing when no
// photo has a box; an error when the query is refused.
Result<std::optional<RecapStats>> recap_stats(db::Connection& conn, std::optional<std::int32_t> year);

// The `year` parameter: "all" (every year) or a 32-bit integer with an
// optional sign; `valid` is false for anything else.
struct RecapYear {
    bool valid = false;
    std::optional<std::int32_t> year;  // none for "all"
};
RecapYear parse_recap_year(std::string_view text);

}  // namespace quillo_core::share
