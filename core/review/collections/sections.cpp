/*
 * Turns the interface's JSON group map into look-up tables, uses them to name the group of a class
 * and family, and settles by majority which section a key belongs to. Parsing is all or nothing:
 * one member of the wrong type rejects the whole map. Votes are gathered with `add_n` and read
 * once through `finish`, which empties the table.
 */
#include "core/review/collections/sections.h"

#include "core/review/collections/detection_taxonomy.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

// A text → text member; false when present but not an object of strings.
bool read_map(const json& doc, std::string_view name, std::map<std::string, std::string, std::less<>>& out) {
    auto it = doc.find(name);
    // A missing or null member leaves `out` empty and counts as success, so a map may send only
    // the tables it needs.
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    for (const auto& [k, v] : it->items()) {
        // Entries read before this one stay in `out`; `parse` then drops the whole map, so a
        // half-filled table never reaches a caller.
        if (!v.is_string()) return false;
        out.emplace(k, v.get<std::string>());
    }
    return true;
}

const std::string* lookup(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

std::string string_or_empty(const json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GearGroupMap GearGroupMap::from_json(std::string_view text) { return parse(text).value_or(GearGroupMap{}); }

std::optional<GearGroupMap> GearGroupMap::parse(std::string_view text) {
    // Exceptions are switched off: malformed text comes back as a discarded value, tested on the
    // next line.
    auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    GearGroupMap m;
    if (auto it = doc.find("other"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        m.other = it->get<std::string>();
    }
    if (!read_map(doc, "cls", m.cls) || !read_map(doc, "fam", m.fam) || !read_map(doc, "raw", m.raw))
        return std::nullopt;
    return m;
}

// The family is tried first, then the class, then `other`, and last the lower-cased class itself.
// With `cls` {"aves": "birds"} and `fam` {"anatidae": "ducks"}, " Aves " with "Anatidae" gives
// "ducks", and with "Corvidae" gives "birds".
std::string GearGroupMap::group_of(std::string_view class_name, std::string_view family,
                                   std::string_view fallback) const {
    const std::string c = tx::unicode_lower(tx::trim_unicode(class_name));
    std::string g;
    if (c.empty()) {
        // The family is not looked at when the class is blank, and the fallback keeps its case, so
        // a `raw` key meant for it must match exactly.
        g = std::string(fallback);
    } else {
        const std::string f = tx::unicode_lower(tx::trim_unicode(family));
        if (const std::string* by_family = lookup(fam, f)) g = *by_family;
        else if (const std::string* by_class = lookup(cls, c)) g = *by_class;
        else if (other) g = *other;
        else g = c;
    }
    // Applied once: a renamed group is not looked up again, so entries a → b and b → c turn a into
    // b.
    if (const std::string* renamed = lookup(raw, g)) return *renamed;
    return g;
}

void SectionVote::add_n(std::string_view key, std::string_view section, std::uint64_t n) {
    if (key.empty()) return;
    auto& sections = votes_[std::string(key)];
    auto it = sections.find(section);
    // The section's text is copied only on its first vote; later votes find it by view.
    if (it == sections.end()) it = sections.emplace(std::string(section), 0).first;
    it->second += n;
}

SectionMap SectionVote::finish() && {
    SectionMap out;
    for (auto& [key, sections] : votes_) {
        // Sections are walked in ascending byte order; only a strictly
        // larger count replaces the best, so ties go to the first.
        const std::string* best = nullptr;
        std::uint64_t best_count = 0;
        for (const auto& [section, count] : sections)
            if (!best || count > best_count) {
                // Points at a key inside `votes_`, so the table may be cleared only after the
                // winner has been copied into `out`.
                best = &section;
                best_count = count;
            }
        if (best) out.emplace(key, *best);
    }
    votes_.clear();
    return out;
}

json recent_item(const RecentRow& row, const GearGroupMap& groups) {
    const json candidates = parse_candidates(row.candidates);
    // An empty list gives a null `top`, which the reads below turn into empty strings: the group
    // then comes from the detector's label and the species is empty.
    const json top = candidates.empty() ? json() : candidates[0];
    json taxonomy;
    if (top.is_object())
        if (auto it = top.find("taxonomy"); it != top.end()) taxonomy = *it;
    std::string species;
    if (row.validated_species && !row.validated_species->empty()) species = *row.validated_species;
    else species = string_or_empty(top, "commonName");
    return {{"lrId", row.lr_id},
            {"lat", row.lat ? json(*row.lat) : json()},
            {"lon", row.lon ? json(*row.lon) : json()},
            {"group", groups.group_of(string_or_empty(taxonomy, "class"), string_or_empty(taxonomy, "family"),
                                      row.animal_class)},
            {"species", species},
            {"at", row.created_at}};
}

}  // namespace quillo_core::collections
