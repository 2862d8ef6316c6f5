/*
 * Builds SQL condition fragments over a detection row for whichever alias the caller's statement
 * uses.
 */
#include "core/review/collections/box_conditions.h"

#include <fmt/format.h>

namespace quillo_core::collections {

std::string identified_sql_for(std::string_view alias) {
    std::string out;
    std::string_view s = kIdentifiedSql;
    const std::string to = std::string(alias) + ".";
    for (std::size_t pos = 0;;) {
        std::size_t hit = s.find("d.", pos);
        if (hit == std::string_view::npos) {
            out.append(s.substr(pos));
            return out;
        }
        out.append(s.substr(pos, hit - pos));
        out += to;
        // Scanning resumes after the hit in the source text, so an inserted alias is never
        // rewritten itself; with alias "x", "d.state" becomes "x.state".
        pos = hit + 2;
    }
}

std::string detector_floor_sql(std::string_view alias) {
    return fmt::format("({0}.rtdetr_confidence IS NULL OR {0}.rtdetr_confidence >= ?)", alias);
}

std::string not_bioclip_gated(std::string_view prefix) {
    // A NULL flag counts as not gated, because a bare comparison with NULL would drop the row.
    return fmt::format(
        "COALESCE({0}insect_gated, FALSE) = FALSE AND COALESCE({0}blur_gated, FALSE) = FALSE AND "
        "COALESCE({0}low_quality_gated, FALSE) = FALSE",
        prefix);
}

}  // namespace quillo_core::collections
