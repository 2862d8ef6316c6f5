// The browse query: one row per kept detection box (or per photo without
// boxes) for a browse filter, the passes in memory that need a box's parsed
// taxonomy, and the grid answer built from them.
//
// Conditions SQL can express stay in SQL; order and limit are applied in
// memory. Every call runs on one reader connection and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/browse/browse_filter.h"
#include "core/browse/shots.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::browse {

// The selects of the grid rows: every box fact (36 columns), a photo
// without boxes (35), and the light rows that rank a first page (8).
extern const std::string kFullDetectionSelect;
extern const std::string kEmptyImageSelect;
extern const std::string kLightSelect;

struct BoundQuery {
    std::string sql;
    db::Params binds;  // in placeholder order
};

// `select` over the filter's boxes, optionally only of the photos
// `restrict` names. Id lists are bound as one list each.
BoundQuery with_animal_query(std::string_view select, const BrowseFilter& filter,
                             const std::optional<std::vector<std::string>>& restrict);

// The rows of the photos with boxes, after the class, section and species
// passes. With QUILLO_PROFILE_BROWSE set, one timing line goes to stderr.
Result<std::vector<ShotRaw>> with_animal_raws_restricted(db::Connection& conn, const BrowseFilter& filter,
                                                         const std::optional<std::vector<std::string>>& restrict);

// The rows for the filter's choice of photos with, without or both.
Result<std::vector<ShotRaw>> browse_filtered_raws(db::Connection& conn, const BrowseFilter& filter);

struct BrowseAnswer {
    std::vector<ShotRow> shots;  // ordered, at most `limit`
    std::uint64_t total = 0;     // distinct photos before the limit
    std::optional<std::uint64_t> species;  // when asked for
};

// A first page without in-memory conditions ranks light rows first and
// fetches the page's full rows only, the species (when asked for) counted
// from three columns of every box; every other request takes the full
// path. A failed statement is the error, never a partial answer.
// `known_species`, when given with `want_species`, is the count already
// taken for the same filter over the same data: the first page then reads
// only its own rows.
Result<BrowseAnswer> browse_shots_and_species(db::Connection& conn, const BrowseFilter& filter, bool want_species,
                                              std::optional<std::uint64_t> known_species = std::nullopt);

}  // namespace quillo_core::browse
