/*
 * Settles where a photo belongs, in two independent parts. country_of_frame asks the geographic
 * index for the country at a point, lets values supplied by the source win, and times the work.
 * apply_iptc_place first reads the photo's guard from the database, uses it to decide whether and
 * how iptc_place_text may choose a text, then writes the place and country code through the
 * caller's connection. Both IPTC helpers pass their input through usable, so blank text counts as
 * absent.
 */
#include "app/analysis/place.h"

#include "core/text/text.h"

#include <fmt/format.h>

#include "app/analysis/stage_clock.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "core/places/country_index.h"
#include "core/review/collections/places.h"
#include "core/store/images.h"

namespace quillo_tauri::server {

namespace store = quillo_core::store;
using quillo_core::taxonomy::ascii_upper;
using quillo_core::taxonomy::trim_chars;

namespace {

// Folds blank text into the absent case so that callers test one condition: "\tParis " gives
// "Paris", while "  " gives none.
std::optional<std::string> usable(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = trim_chars(*text, " \t\r\n");
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Without a point or an index the lookup is skipped, and only the source's values can fill the
// result.
Country country_of(const AnalysisContext& state, std::optional<std::pair<float, float>> point,
                   const IngestIdentity& identity) {
    Country c;
    if (point && state.geo_index) {
        auto found = state.geo_index->lookup(point->first, point->second);
        // "XX" is the index's "no country": neither it nor its "Unknown"
        // name is a place.
        bool unknown = found.code.empty() || found.code == "XX";
        // The name is tested apart from the code: a known code with an empty name still fills the
        // code and leaves the name absent rather than empty.
        if (!found.name.empty() && !unknown) c.name = found.name;
        if (!unknown) c.code = found.code;
    }
    // Assigned after the lookup so that the source's values win; an absent one leaves the index's
    // answer in place.
    if (identity.country) c.name = identity.country;
    if (identity.country_code) c.code = identity.country_code;
    return c;
}

}  // namespace

Country country_of_frame(const AnalysisContext& state, const AcquiredFrame& frame,
                         std::optional<std::pair<float, float>> point, const IngestIdentity& identity,
                         std::string_view lr_id) {
    auto geo_start = StageClock::now();
    Country country = country_of(state, point, identity);
    // The test is on the frame's own coordinates, not on `point`, so a frame whose coordinates
    // yielded no point is still timed.
    if (frame.meta.lat && frame.meta.lon)
        perf_log(*state.perf, fmt::format("stage=geo ms={:.1f} lr_id={}", stage_ms_since(geo_start), lr_id));
    return country;
}

std::optional<std::string> iptc_place_text(const std::optional<std::string>& location,
                                           const std::optional<std::string>& city,
                                           const std::optional<std::string>& state, bool has_point) {
    // The placeholder test sees the trimmed text, so surrounding blanks cannot hide a placeholder
    // name.
    auto place_text = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        auto t = usable(text);
        if (t && quillo_core::collections::is_placeholder_place(*t)) return std::nullopt;
        return t;
    };
    std::optional<std::string> place = place_text(location);
    if (!place) place = place_text(city);
    // With location and city unusable and state "Bavaria", a photo without a point gets "Bavaria";
    // one with a point gets none.
    if (!place && !has_point) place = place_text(state);
    return place;
}

std::optional<std::string> iptc_country_code(const std::optional<std::string>& code) {
    auto c = usable(code);
    if (!c) return std::nullopt;
    return ascii_upper(*c);
}

quillo_core::Result<> apply_iptc_place(quillo_core::db::Connection& conn, std::string_view lr_id,
                                       const std::optional<std::string>& location,
                                       const std::optional<std::string>& city,
                                       const std::optional<std::string>& state,
                                       const std::optional<std::string>& country_code) {
    // A place set by hand is the user's word: neither its text nor its
    // country code is touched.
    const auto guard = TRY_CTX("read place guard", store::find_place_guard(conn, lr_id));
    // Leaving here is a success, not an error. A photo with no guard goes on, with has_point
    // false, so its state text may be used.
    if (guard && guard->manual) return {};
    const bool has_point = guard && guard->has_point;

    // No usable text clears what an earlier read stored, so a placeholder
    // road name never stays behind as the photo's place.
    TRY_CTX("store IPTC place",
            store::set_location(conn, lr_id, iptc_place_text(location, city, state, has_point)));
    if (auto code = iptc_country_code(country_code))
        TRY_CTX("store IPTC country code", store::set_country_code_if_missing(conn, lr_id, *code));
    return {};
}

}  // namespace quillo_tauri::server
