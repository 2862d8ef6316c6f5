/*
 * Builds the key a browse answer is kept under, wraps kept JSON text as a response and estimates
 * what a kept grid answer weighs against the cache's byte bound.
 */
#include "app/browse/answer_cache.h"

#include <fmt/format.h>

namespace quillo_tauri::server::browse {

namespace {

// Writes the byte length, a colon and the text, so "ab" becomes "2:ab". The length says where the
// text ends, so a value that itself holds '&', ':' or '|' cannot pass for a separator.
void append_part(std::string& out, std::string_view part) {
    out += fmt::format("{}:", part.size());
    out += part;
}

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

}  // namespace

std::string answer_key(std::string_view route, const quillo_core::browse::Params& params, float threshold) {
    std::string out;
    append_part(out, route);
    for (const auto& [k, v] : params) {
        out += '&';
        append_part(out, k);
        append_part(out, v);
    }
    // The number of parameters is not written, so '|' in place of '&' marks where they end and the
    // threshold begins.
    out += '|';
    // The shortest text that reads back as the same float.
    append_part(out, fmt::format("{}", threshold));
    return out;
}

Response json_body(const std::string& body) {
    Response r;
    r.body = body;
    r.headers.emplace_back("content-type", "application/json");
    return r;
}

// Adds struct sizes and text lengths, not string capacity or allocator overhead. A text field
// added to the shot belongs in these sums too, or the cache's bound counts too little.
std::size_t answer_bytes(const quillo_core::browse::BrowseAnswer& answer) {
    std::size_t n = sizeof answer;
    for (const auto& s : answer.shots) {
        n += sizeof s + s.lr_id.size() + s.candidates.size() + s.state.size() + s.top_class.size();
        for (const auto* t : {&s.label, &s.sci, &s.location, &s.country, &s.country_code, &s.captured_at,
                              &s.color_label, &s.file_name, &s.dir, &s.focus_label, &s.catalog, &s.gear.camera_make,
                              &s.gear.camera_model, &s.gear.lens, &s.gear.iso, &s.gear.aperture,
                              &s.gear.shutter_speed})
            n += text_bytes(*t);
        for (const auto& sp : s.species_all) {
            n += sizeof sp + sp.name.size() + text_bytes(sp.sci) + text_bytes(sp.breed);
            for (const auto& b : sp.breeds) n += b.size();
            for (const auto& r : sp.ranks) n += r.size();
        }
    }
    return n;
}

}  // namespace quillo_tauri::server::browse
