// The interface's sections (birds, mammals, ...): the group map each request
// sends, the section look-up with a scope's overrides, the majority vote
// that places a species seen under several sections, and the item of the
// list of recently analysed photos.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quillo_core::collections {

// Key (species or family) → section.
using SectionMap = std::map<std::string, std::string, std::less<>>;

// Which class and family belong to which group, as the interface chooses.
// Map keys are used exactly as sent (the interface sends them lower-cased).
struct GearGroupMap {
    std::optional<std::string> other;  // group of a named class no entry covers
    std::map<std::string, std::string, std::less<>> cls;  // lower-cased class → group
    std::map<std::string, std::string, std::less<>> fam;  // lower-cased family → group; wins over `cls`
    std::map<std::string, std::string, std::less<>> raw;  // final renaming of the group found

    // Text that is not a group map's JSON gives the empty map; unknown
    // members are ignored.
    static GearGroupMap from_json(std::string_view text);
    // The same, none for text that is not a group map's JSON.
    static std::optional<GearGroupMap> parse(std::string_view text);

    // The group of a class and family (trimmed, lower-cased); a blank class
    // gives `fallback` as given. Renamed through `raw` in both cases.
    std::string group_of(std::string_view class_name, std::string_view family, std::string_view fallback) const;
};

// The override for `key` when there is one, else `fallback()`, which is
// only called on a miss.
template <class Fallback>
std::string section_of(const SectionMap& overrides, const std::optional<std::string>& key, Fallback&& fallback) {
    if (key)
        if (auto it = overrides.find(*key); it != overrides.end()) return it->second;
    return std::forward<Fallback>(fallback)();
}

// Votes key → section → count. The winner of a key has the most votes;
// among equal counts the section whose text sorts first byte-wise.
class SectionVote {
public:
    // Adds `n` votes; an empty key is ignored.
    void add_n(std::string_view key, std::string_view section, std::uint64_t n);
    // Key → winning section; the table is consumed.
    SectionMap finish() &&;
    bool empty() const { return votes_.empty(); }

private:
    std::unordered_map<std::string, std::map<std::string, std::uint64_t, std::less<>>> votes_;
};

// One row of the recent-analysis query.
struct RecentRow {
    std::string lr_id;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string created_at;
    std::string animal_class;  // the detector's label
    std::optional<std::string> validated_species;
    std::string candidates;  // JSON text
};

// {"lrId", "lat", "lon", "group", "species", "at"}: the group of the top
// candidate through `groups`, the species as validated, else the top
// common name.
nlohmann::json recent_item(const RecentRow& row, const GearGroupMap& groups);

}  // namespace quillo_core::collections
