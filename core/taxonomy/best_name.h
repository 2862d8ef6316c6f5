// The one rule that prefers one common name of a taxon over its others, in
// memory (`best_name`) and as SQL (`best_common_sql`); both rank alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/support/error.h"
#include "core/taxonomy/types.h"

namespace quillo_core::taxonomy {

// Keeps a `vernacular_names` row only when `excluded_names` does not exclude
// it; appended with " AND " to a query's conditions.
inline constexpr std::string_view kExclusionFilter =
    "(NOT EXISTS (SELECT 1 FROM excluded_names f WHERE f.node_id = vernacular_names.node_id AND "
    "f.lname = lower(vernacular_names.name) AND (f.language IS NULL OR f.language = "
    "vernacular_names.language)))";

// Per lower-cased name: its distinct sources and smallest ordinal.
struct NameAggregate {
    std::string lname;
    std::vector<std::string> sources;
    std::optional<std::int32_t> best_ordinal;
};

// Ordering key: smaller wins. (not preferred, group, rank, -attestations,
// no ordinal, ordinal, not canonical, name)
using NameRankKey = std::tuple<bool, int, int, std::int64_t, bool, std::int64_t, bool, std::string>;

NameRankKey name_rank_key(const NameRow& row, std::span<const NameAggregate> aggregate);
std::optional<NameRow> best_name(std::span<const NameRow> rows);
bool starts_lowercase(std::string_view s);

// True when `code` may be written into SQL text: "en" or two lower-case
// ASCII letters.
bool is_plain_language_code(std::string_view code);

// The scalar sub-select giving the best name of node `alias`.id in `language`.
// The language is written into the text, so it must pass
// `is_plain_language_code`; any other code is refused.
Result<std::string> best_common_sql(std::string_view alias, std::string_view language, bool canonical);

}  // namespace quillo_core::taxonomy
