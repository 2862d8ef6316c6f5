// The species tree of a card scope: one row per distinct taxonomy chain
// with its reviewed and unreviewed boxes, and the boxes per interface group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"
#include "core/support/error.h"

namespace quillo_core::browse {

struct TreeRow {
    std::string kingdom, phylum, class_name, order_name, family, genus, species;
    std::uint64_t v_count = 0;   // validated or overridden boxes
    std::uint64_t uv_count = 0;  // the chain's other boxes
    bool operator==(const TreeRow&) const = default;
};

struct GroupTally {
    std::uint64_t reviewed = 0;
    std::uint64_t to_review = 0;  // state exactly "to_review"
    std::uint64_t total = 0;
    bool operator==(const GroupTally&) const = default;
};

// Rows sorted by their seven texts byte-wise; groups by name.
using TreeScan = std::pair<std::vector<TreeRow>, std::map<std::string, GroupTally>>;

// The seven ranks (kingdom to species) of the first candidate of the
// candidates JSON text `text` (an SQL expression), as a list of seven texts
// (NULL where a rank is absent); NULL for a text that is NULL or not JSON.
std::string top_chain_sql(std::string_view text);

// Every box of `scope` that is not rejected and whose detector confidence is
// absent or at least `threshold`: its chain (the decision first, else the
// top candidate) counts in the tree when it has a kingdom or a species, its
// group (`groups` is only read for the scope's sections) in the tallies.
// When the scope names sections, only boxes of those sections count. A
// failed statement is the error, never an empty tree.
Result<TreeScan> tree_scan_with(db::Connection& conn, const quillo_tauri::server::CardScope& scope,
                                const collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_core::browse
