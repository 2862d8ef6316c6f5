/*
 * Builds the places page in steps: photos with a position, a place and the required boxes open one
 * row per own place key, and the same photos then add to every open row they match. When a group
 * map or a family filter is given, a further pass counts photos per group. The rows are then
 * filtered, sorted and written as JSON. Keys, countries and places are ids of one string table, so
 * equal texts match by id alone.
 */
#include "core/home_index/places_agg.h"

#include <algorithm>
#include <unordered_map>

#include "core/home_index/groups.h"
#include "core/review/card_scope.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::kNone;

// Ids 7, 3, 7, 9 give 7, 3, 9, so a photo whose place text equals its own key adds to that row
// once. The output is cleared first, so one vector can serve many photos.
void place_rows_of(const HomeIndex& ix, std::size_t row, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::uint32_t id : {ix.place_key[row], ix.country[row], ix.place[row], ix.place_qualified[row]})
        if (id != kNone && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

namespace {

// Sums of one row: lat and lon are totals until they are divided by count, and family counts the
// photos with a group of the filter.
struct Agg {
    std::uint64_t count = 0;
    double lat = 0, lon = 0;
    std::uint32_t country = kNone, cc = kNone;
    std::unordered_map<std::uint16_t, std::uint64_t> by_group;
    std::uint64_t family = 0;
};

nlohmann::json text_or_null(const HomeIndex& ix, std::uint32_t id) {
    return id == kNone ? nlohmann::json() : nlohmann::json(std::string(ix.strs.text(id)));
}

}  // namespace

std::optional<nlohmann::json> places_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                           const std::optional<collections::GearGroupMap>& group_map,
                                           float threshold) {
    const auto scope_photos = ix.photo_set(scope, threshold);
    if (!scope_photos) return std::nullopt;
    // A copy, because fam_sections below takes the scope's photos without the position test.
    Bits p = *scope_photos;
    for (std::size_t w = 0; w < p.size(); ++w) p[w] &= w < ix.has_geo.size() ? ix.has_geo[w] : 0;
    Bits c = p;
    const auto retained = ix.retained(threshold);
    for (std::size_t w = 0; w < c.size(); ++w) c[w] &= (*retained)[w];
    if (auto exists = ix.exists_det(scope, threshold))
        for (std::size_t w = 0; w < c.size(); ++w) c[w] &= (*exists)[w];

    const std::size_t n = ix.photo_count();
    // Rows are opened in a pass of their own, because a photo may match a row that only a later
    // photo opens. The first photo of a key gives the row its country and code.
    std::unordered_map<std::uint32_t, Agg> aggs;
    for (std::size_t r = 0; r < n; ++r) {
        if (!bit(c, r) || ix.place[r] == kNone) continue;
        auto [it, fresh] = aggs.try_emplace(ix.place_key[r]);
        if (fresh) {
            it->second.country = ix.country[r];
            it->second.cc = ix.country_code[r];
        }
    }
    std::vector<std::uint32_t> keys;
    for (std::size_t r = 0; r < n; ++r) {
        if (!bit(c, r) || ix.place[r] == kNone) continue;
        place_rows_of(ix, r, keys);
        for (auto k : keys)
            if (auto it = aggs.find(k); it != aggs.end()) {
                ++it->second.count;
                it->second.lat += static_cast<double>(ix.lat[r]);
                it->second.lon += static_cast<double>(ix.lon[r]);
            }
    }

    const bool filter = !scope.fams.empty();
    const collections::GearGroupMap map = group_map.value_or(collections::GearGroupMap{});
    Groups groups(ix, map);
    if (group_map || filter) {
        const auto mask = ix.det_mask(scope);
        const auto overrides = fam_sections(ix, filter, *scope_photos, mask.get(), groups, threshold);
        std::vector<std::uint16_t> fam_ids;
        for (const auto& name : scope.fams)
            if (auto id = groups.id(name)) fam_ids.push_back(*id);
        if (groups.overflowed()) return std::nullopt;
        std::vector<std::uint16_t> g;
        // Runs over p, which lacks the two box tests of c. No row is opened here, so keys without
        // one are skipped.
        for (std::size_t r = 0; r < n; ++r) {
            if (!bit(p, r) || ix.place[r] == kNone) continue;
            photo_groups(ix, r, mask.get(), overrides, groups.ids, threshold, g);
            if (g.empty()) continue;
            bool hit = false;
            for (auto id : g) hit = hit || std::find(fam_ids.begin(), fam_ids.end(), id) != fam_ids.end();
            place_rows_of(ix, r, keys);
            for (auto k : keys)
                if (auto it = aggs.find(k); it != aggs.end()) {
                    for (auto id : g) ++it->second.by_group[id];
                    if (hit) ++it->second.family;
                }
        }
    } else if (groups.overflowed()) {
        return std::nullopt;
    }

    struct Row {
        std::string_view place;
        std::uint64_t photos;
        nlohmann::json json;
    };
    std::vector<Row> rows;
    for (const auto& [key, a] : aggs) {
        // With a filter, a row without a matching photo is dropped and its photos are the matching
        // ones; the mean position still comes from the photos behind count.
        if (filter && a.family == 0) continue;
        const std::uint64_t photos = filter ? a.family : a.count;
        nlohmann::json row = {{"place", std::string(ix.strs.text(key))},
                              {"country", text_or_null(ix, a.country)},
                              {"cc", text_or_null(ix, a.cc)},
                              {"lat", a.count ? a.lat / static_cast<double>(a.count) : 0.0},
                              {"lon", a.count ? a.lon / static_cast<double>(a.count) : 0.0},
                              {"photos", photos},
                              {"byGroup", by_group_json(&a.by_group, groups)}};
        rows.push_back({ix.strs.text(key), photos, std::move(row)});
    }
    // The map has no fixed order, so equal photo counts fall back to the place text to keep the
    // answer stable.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.photos != b.photos ? a.photos > b.photos : a.place < b.place;
    });
    nlohmann::json list = nlohmann::json::array();
    for (auto& r : rows) list.push_back(std::move(r.json));
    return nlohmann::json{{"places", std::move(list)}};
}

}  // namespace quillo_core::home_index_agg
