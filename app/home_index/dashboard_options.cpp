/*
 * Turns the text of dashboard query parameters into typed options. The list and limit parsers are
 * lenient: missing text gives an empty result or a default, and unreadable numbers give the
 * default too. species_cards_query is the strict one and hands back a rejection for a repeated key
 * or a min_conf that cannot be read. None of these functions keeps state between calls.
 */
#include "app/home_index/dashboard_options.h"

#include <algorithm>
#include <charconv>

#include "app/http/map_query.h"
#include "core/text/text.h"

namespace quillo_tauri::server::dashboard {

// Empty pieces are kept, so positions survive: "a,,b" split at a comma gives "a", "" and "b".
// Empty text gives one empty piece, missing text none.
std::vector<std::string> split_kept(std::optional<std::string_view> text, char sep) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = *text;
    for (;;) {
        const auto at = rest.find(sep);
        out.emplace_back(quillo_core::taxonomy::trim_unicode(rest.substr(0, at)));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return out;
}

// A missing value compares unequal, and the match is exact: "Hour" is not hourly.
bool hourly(std::optional<std::string_view> res) { return res == std::optional<std::string_view>("hour"); }

bool by_camera(std::optional<std::string_view> axis) {
    return axis == std::optional<std::string_view>("cameraModel");
}

bool as_cells(std::optional<std::string_view> shape) { return shape == std::optional<std::string_view>("cells"); }

std::optional<std::string> catalog_option(std::optional<std::string_view> catalog) {
    if (!catalog || catalog->empty()) return std::nullopt;
    return std::string(*catalog);
}

std::int64_t places_photos_limit(const std::optional<std::string>& text) {
    std::int64_t v = 20000;
    if (text && !text->empty()) {
        std::string_view s = *text;
        if (s.front() == '+') s.remove_prefix(1);
        std::int64_t parsed = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        // The whole text must be one number, so "12x" and "+-5" keep 20000. So does a number too
        // large for 64 bits, which is not cut to the upper limit.
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && (s.front() != '-' || s.size() > 1) &&
            !(text->front() == '+' && s.front() == '-'))
            v = parsed;
    }
    // The clamp comes after parsing: "0" and "-3" give 1, "60000" gives 50000.
    return std::clamp<std::int64_t>(v, 1, 50000);
}

std::int64_t recent_limit(const std::optional<std::string_view>& text) {
    std::int64_t n = 24;
    if (text && !text->empty()) {
        std::int64_t v = 0;
        std::string_view s = *text;
        // One sign at most: a "+" may lead, but not before a "-".
        if (s.front() == '+') s.remove_prefix(1);
        const bool signs = text->front() == '+' && !s.empty() && s.front() == '-';
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && !signs) n = v;
    }
    return std::clamp<std::int64_t>(n, 1, 60);
}

// Unlike split_kept, this drops empty pieces and merges duplicates: "a, b,,a" gives {a, b}.
// Missing or empty text gives no set at all, while "," gives a set that is present but empty.
TotalGroups total_groups_of(const std::optional<std::string_view>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::set<std::string, std::less<>> out;
    std::string_view rest = *text;
    for (;;) {
        const auto comma = rest.find(',');
        const auto piece = quillo_core::taxonomy::trim_unicode(rest.substr(0, comma));
        if (!piece.empty()) out.emplace(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

extract::Extracted<SpeciesCardsQuery> species_cards_query(const Request& req) {
    SpeciesCardsQuery q;
    // The route's map keeps the last of a repeated key; the typed record
    // takes each of its keys at most once ("duplicate field").
    if (auto twice = extract::repeated_query_key(req.raw_query,
                                                 {"min_conf", "catalog", "from", "to", "places", "lens", "camera"}))
        return std::unexpected(
            extract::Rejection{400, fmt::format("Failed to deserialize query string: duplicate field `{}`", *twice)});
    // Read after the duplicate check, so a request with both faults is answered with the duplicate
    // field.
    auto min_conf = extract::query_field<float>(req, "min_conf");
    if (!min_conf) return std::unexpected(min_conf.error());
    q.min_conf = *min_conf;
    // Copies the text, so the record does not depend on the request's lifetime. An empty value
    // stays present here, whereas catalog_option turns it into none.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (auto v = req.query_value(key)) return std::string(*v);
        return std::nullopt;
    };
    q.catalog = text("catalog");
    q.from = text("from");
    q.to = text("to");
    q.places = text("places");
    q.lens = text("lens");
    q.camera = text("camera");
    return q;
}

}  // namespace quillo_tauri::server::dashboard
