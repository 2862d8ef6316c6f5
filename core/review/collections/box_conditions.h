// Conditions on a detection row that every reader of boxes shares.
#pragma once

#include <string>
#include <string_view>

namespace quillo_core::collections {

// A box counts as an identified animal: it has candidates, a validated
// species or a confirmed state, and it is not rejected. Written over the
// alias "d"; `identified_sql_for` rewrites it for another alias.
inline constexpr std::string_view kIdentifiedSql =
    "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
    "OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected')";

// `kIdentifiedSql` with every "d." turned into "<alias>.".
std::string identified_sql_for(std::string_view alias);

// The detector floor over a detection alias, with one placeholder: boxes
// without a stored detector confidence always pass.
std::string detector_floor_sql(std::string_view alias);

// The box was not held back from the embedding classifier by any gate.
// `prefix` is the alias followed by a dot ("d.").
std::string not_bioclip_gated(std::string_view prefix);

}  // namespace quillo_core::collections
