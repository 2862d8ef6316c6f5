/*
 * Picks which boxes of a photo a batch action covers by reducing the wanted name and each box's
 * name to the same lower-cased key and comparing them. An exact key match is tried first, then a
 * genus or family match when the wanted name is a rank-level one. Input order is kept in the
 * returned ids, and the undecided count is computed separately from whatever ids were chosen.
 */
#include "core/review/collections/batch_target.h"

#include <algorithm>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::batch_target {

namespace tx = quillo_core::taxonomy;

std::string species_key(std::string_view text) {
    // The space before the parenthesis is part of the cut mark: "Corvus corax (Raven)" gives
    // "corvus corax", while "Corvus corax(Raven)" keeps its tail.
    if (auto p = text.find(" ("); p != std::string_view::npos) text = text.substr(0, p);
    return tx::unicode_lower(tx::trim_unicode(text));
}

namespace {

std::string_view first_word(std::string_view s) {
    auto words = tx::split_unicode_ws(s);
    return words.empty() ? std::string_view{} : words.front();
}

bool matches(const PendingBox& box, const std::string& wanted_key, const std::optional<std::string>& base_lower,
             std::string_view base) {
    const std::string key = species_key(box.validated ? *box.validated : box.label);
    if (key == wanted_key) return true;
    if (!base_lower) return false;
    if (first_word(key) == *base_lower) return true;
    // A decision outranks the classifier, so a decided box never matches through its top
    // candidate's genus or family.
    if (box.validated) return false;
    return std::ranges::any_of(box.rank_names,
                               [&](const std::string& n) { return tx::iequals_ascii(tx::trim_unicode(n), base); });
}

}  // namespace

std::optional<std::vector<std::int64_t>> boxes_to_validate(std::span<const PendingBox> boxes, std::string_view wanted,
                                                           bool all) {
    std::vector<std::int64_t> ids;
    // No boxes gives an empty list, which callers can tell apart from the ambiguous result at the
    // end.
    if (boxes.empty()) return ids;
    const std::string_view t = tx::trim_unicode(wanted);
    if (all || t.empty()) {
        for (const auto& b : boxes) ids.push_back(b.id);
        return ids;
    }
    const std::string wanted_key = species_key(t);
    const auto base = quillo_core::rank_level::base_name(t);
    std::optional<std::string> base_lower;
    if (base) base_lower = tx::unicode_lower(*base);
    for (const auto& b : boxes)
        if (matches(b, wanted_key, base_lower, base.value_or(std::string_view{}))) ids.push_back(b.id);
    if (!ids.empty()) return ids;
    if (boxes.size() == 1) return std::vector<std::int64_t>{boxes.front().id};
    return std::nullopt;
}

std::uint64_t left_to_review(std::span<const PendingBox> boxes, std::span<const std::int64_t> chosen) {
    return static_cast<std::uint64_t>(std::ranges::count_if(boxes, [&](const PendingBox& b) {
        return !b.validated && std::ranges::find(chosen, b.id) == chosen.end();
    }));
}

}  // namespace quillo_core::batch_target
