/*
 * Turns a stored keyword record into a list, trying a strict JSON reading first and falling back
 * to comma splitting when that gives nothing.
 */
#include "core/metadata/metadata_sync/written_keywords.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::metadata_sync {

namespace {

std::optional<std::vector<std::string>> string_array(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    // A failed parse yields a discarded value rather than an exception, and that is no array
    // either; "[]" still counts as a valid, empty list.
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

std::vector<std::string> lr_written_keywords(std::string_view stored) {
    if (auto arr = string_array(stored)) return std::move(*arr);
    std::vector<std::string> out;
    std::vector<std::string> folded;
    std::size_t start = 0;
    // "Sky, sea,,SKY" gives "Sky" and "sea": the folded keys are only compared, never returned.
    while (start <= stored.size()) {
        std::size_t comma = stored.find(',', start);
        if (comma == std::string_view::npos) comma = stored.size();
        const std::string_view piece = taxonomy::trim_unicode(stored.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        std::string key = taxonomy::unicode_lower(piece);
        if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
        folded.push_back(std::move(key));
        out.emplace_back(piece);
    }
    return out;
}

}  // namespace quillo_core::metadata_sync
