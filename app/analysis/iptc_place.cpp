/*
 * Fills a photo's stored place from its IPTC texts with up to two updates, `location` first, then
 * `country_code`. The WHERE clauses decide whether a stored value gives way, so a protected one
 * simply matches no row.
 */
#include "app/analysis/iptc_place.h"

#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::db::params;
using quillo_core::taxonomy::ascii_upper;
using quillo_core::taxonomy::trim_chars;

namespace {

// Blank text counts as absent, so the next candidate gets its turn: "  " gives none, " Lyon\n"
// gives "Lyon".
std::optional<std::string> usable(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = trim_chars(*text, " \t\r\n");
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

quillo_core::Result<> apply_iptc_place(quillo_core::db::Connection& conn, std::string_view lr_id,
                                       const std::optional<std::string>& location,
                                       const std::optional<std::string>& city,
                                       const std::optional<std::string>& state,
                                       const std::optional<std::string>& country_code) {
    if (auto place = usable(location) ? usable(location) : usable(city)) {
        // COALESCE makes a NULL flag count as not manual; a bare NOT would yield NULL and pass
        // over the row.
        TRY_CTX("store IPTC place",
                conn.execute("UPDATE images SET location = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                             params(*place, lr_id)));
    } else if (auto region = usable(state)) {
        // Reached only when location and city are both blank; a photo with both coordinates keeps
        // its location.
        TRY_CTX("store IPTC state",
                conn.execute("UPDATE images SET location = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE) "
                             "AND (lat IS NULL OR lon IS NULL)",
                             params(*region, lr_id)));
    }
    if (auto code = usable(country_code)) {
        const std::string upper = ascii_upper(*code);
        // Fills only a NULL or blank code: "fr" becomes "FR", but never replaces a stored "DE".
        TRY_CTX("store IPTC country code",
                conn.execute("UPDATE images SET country_code = ? WHERE lr_id = ? "
                             "AND NULLIF(TRIM(COALESCE(country_code, '')), '') IS NULL",
                             params(upper, lr_id)));
    }
    return {};
}

}  // namespace quillo_tauri::server
