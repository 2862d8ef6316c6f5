/*
 * Turns a browse filter into SQL conditions on an image query, together with the values for their
 * placeholders. push_image_filters goes through the optional fields in a fixed order and adds the
 * text to `sql` and the values to `binds` in the same step. Placeholders are matched by position,
 * so on entry `binds` must already hold the values for whatever placeholders `sql` contains. The
 * helpers split lists and escape folder names.
 */
#include "core/browse/image_filters.h"

#include <fmt/format.h>

#include "core/review/collections/places.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace {

using quillo_core::taxonomy::trim_unicode;
using quillo_tauri::server::ScopeBinds;

// "a| |b" → ["a", "b"].
std::vector<std::string> bar_list(std::string_view value) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t bar = value.find('|');
        std::string_view piece = trim_unicode(value.substr(0, bar));
        if (!piece.empty()) out.emplace_back(piece);
        if (bar == std::string_view::npos) return out;
        value.remove_prefix(bar + 1);
    }
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += k ? ",?" : "?";
    return out;
}

// "%", "_" and "\" of a folder name are ordinary characters in the pattern.
std::string like_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The column name goes into the SQL as it is, so it must be a fixed name from the code. A value of
// nothing but bars and blanks adds no condition, since `IN ()` is not valid SQL; "A|B" gives `IN
// (?,?)` with binds A and B.
void push_any_of(std::string& sql, ScopeBinds& binds, std::string_view column, const std::string& value) {
    const auto items = bar_list(value);
    if (items.empty()) return;
    sql += fmt::format(" AND COALESCE({}, '') IN ({})", column, placeholders(items.size()));
    for (const auto& it : items) binds.emplace_back(it);
}

}  // namespace

void push_image_filters(std::string& sql, ScopeBinds& binds, const BrowseFilter& f) {
    if (f.session) {
        sql += " AND i.session_id = ?";
        binds.emplace_back(*f.session);
    }
    if (f.catalog) {
        sql += " AND i.catalog = ?";
        binds.emplace_back(*f.catalog);
    }
    if (f.dir) {
        // The folder itself and every folder below it, and nothing else: a
        // folder "a_b" must not also list "axb".
        sql += " AND (COALESCE(i.rel_dir, '') = ? OR COALESCE(i.rel_dir, '') LIKE ? ESCAPE '\\')";
        binds.emplace_back(*f.dir);
        // Folder "a_b" is bound here as "a\_b/%"; the slash keeps a sibling such as "a_bc" out.
        binds.emplace_back(like_escape(*f.dir) + "/%");
    }
    if (f.since_days) {
        sql += " AND i.captured_at >= now() - (? * INTERVAL '1 day')";
        binds.emplace_back(*f.since_days);
    }
    // Unrated photos count as 0, so a minimum of 0 keeps them and 1 drops them.
    if (f.min_rating) {
        sql += " AND COALESCE(i.rating, 0) >= ?";
        binds.emplace_back(*f.min_rating);
    }
    if (f.color) {
        sql += " AND LOWER(COALESCE(i.color_label, '')) = ?";
        binds.emplace_back(taxonomy::unicode_lower(*f.color));
    }
    // With both given, either may match, so a photo that carries just the country name is still
    // found.
    if (f.country_code && f.country) {
        sql += " AND (UPPER(COALESCE(i.country_code, '')) = ? OR COALESCE(i.country, '') = ?)";
        binds.emplace_back(taxonomy::unicode_upper(*f.country_code));
        binds.emplace_back(*f.country);
    } else if (f.country_code) {
        sql += " AND UPPER(COALESCE(i.country_code, '')) = ?";
        binds.emplace_back(taxonomy::unicode_upper(*f.country_code));
    } else if (f.country) {
        sql += " AND COALESCE(i.country, '') = ?";
        binds.emplace_back(*f.country);
    }
    if (f.place) {
        const std::vector<std::string> one{*f.place};
        sql += " AND " + collections::places_match_sql(one);
        for (auto& b : collections::places_match_binds(one)) binds.emplace_back(std::move(b));
    }
    if (f.lens) push_any_of(sql, binds, "i.lens", *f.lens);
    if (f.camera) push_any_of(sql, binds, "i.camera_model", *f.camera);
    if (f.from) {
        sql += " AND CAST(i.captured_at AS DATE) >= CAST(? AS DATE)";
        binds.emplace_back(*f.from);
    }
    // Casting to a date takes in the whole last day: a photo taken at 23:30 on it still matches.
    if (f.to) {
        sql += " AND CAST(i.captured_at AS DATE) <= CAST(? AS DATE)";
        binds.emplace_back(*f.to);
    }
    // The clause is added as it stands, so it must bring its own " AND ".
    if (!f.scope_clause.empty()) {
        sql += f.scope_clause;
        quillo_tauri::server::append_binds(binds, f.scope_binds);
    }
}

}  // namespace quillo_core::browse
