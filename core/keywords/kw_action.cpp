/*
 * Reads the stored facts a keyword plan starts from and holds the rules for comparing names and
 * paths. The comparisons differ in strictness: kept names match under full Unicode lower-casing,
 * same_path ignores ASCII case only, and append_new_paths wants exact equality. KeepSet holds each
 * name both as given and lower-cased, and both sets must grow together for kept to work.
 */
#include "core/keywords/kw_action.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/store/images.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

std::optional<PriorDetection> prior_detection(db::Connection& conn, std::int64_t id) {
    auto r = store::keyword_decision(conn, id);
    // A failed read looks the same as a missing row here; prior_detection_checked keeps the two
    // apart.
    if (!r) return std::nullopt;
    return std::move(*r);
}

Result<std::optional<PriorDetection>> prior_detection_checked(db::Connection& conn, std::int64_t id) {
    return store::keyword_decision(conn, id);
}

std::optional<std::string> lr_id_for_image(db::Connection& conn, std::int64_t image_id) {
    auto r = store::image_lr_id(conn, image_id);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<std::string> effective_species(std::string_view candidates,
                                             const std::optional<std::string>& validated_species,
                                             std::string_view state) {
    // A validated state with an empty or missing species falls through to the first candidate.
    if ((state == "validated" || state == "overridden") && validated_species && !validated_species->empty())
        return validated_species;
    auto parsed = nlohmann::json::parse(candidates, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array() || parsed.empty()) return std::nullopt;
    const auto& first = parsed.front();
    if (!first.is_object()) return std::nullopt;
    auto label = first.find("label");
    if (label == first.end() || !label->is_string()) return std::nullopt;
    // Only the first candidate counts: when it has no string label, later ones are not tried. The
    // label is returned as stored, untrimmed.
    return label->get<std::string>();
}

void KeepSet::insert(std::string name) {
    // The lower-cased copy has to be made before the name is moved into the other set.
    lowered_.insert(taxonomy::unicode_lower(name));
    names_.insert(std::move(name));
}

void KeepSet::merge(const KeepSet& other) {
    names_.insert(other.names_.begin(), other.names_.end());
    lowered_.insert(other.lowered_.begin(), other.lowered_.end());
}

bool KeepSet::contains_exact(std::string_view name) const { return names_.contains(std::string(name)); }

bool kept(const KeepSet& keep, std::string_view name) {
    return keep.names_.contains(std::string(name)) || keep.lowered_.contains(taxonomy::unicode_lower(name));
}

std::vector<std::string> not_kept(std::span<const std::string> names, const KeepSet& keep) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (!kept(keep, n)) out.push_back(n);
    return out;
}

bool same_path(std::span<const std::string> a, std::span<const std::string> b) {
    // The size test must come first, because std::equal is given no end for `b` and would read
    // past a shorter path.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const std::string& x, const std::string& y) {
               return taxonomy::iequals_ascii(x, y);
           });
}

std::vector<ThesaurusPath> without_same_paths(std::span<const ThesaurusPath> paths, std::span<const ThesaurusPath> keep) {
    std::vector<ThesaurusPath> out;
    for (const auto& p : paths)
        if (std::none_of(keep.begin(), keep.end(), [&](const ThesaurusPath& k) { return same_path(p, k); }))
            out.push_back(p);
    return out;
}

void append_new_paths(std::vector<ThesaurusPath>& into, std::span<const ThesaurusPath> more) {
    // The search covers paths appended earlier in the same call, so a repeat within `more` is
    // added once.
    for (const auto& p : more)
        if (std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
}

}  // namespace quillo_core::keywords
