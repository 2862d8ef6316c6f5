/*
 * Builds JSON replies that break photos down by camera or lens and by group. walk selects photos
 * with their groups for both the row and the cell reply and hands each photo to a visitor, which
 * records names through Lists so that rows and cells carry positions instead of text.
 * gear_cells_from_rows folds a finished rows reply into months without an index.
 * gear_summary_value runs its own loop, because it also needs species and keeps undated photos,
 * and leaves ordering and layout to gear_summary_rows. The builders that read the index return
 * nothing when it yields no photo set or the group table overflows.
 */
#include "core/home_index/gear_agg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/home_index/groups.h"
#include "core/home_index/timeline_agg.h"
#include "core/review/card_scope.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::floor_div;
using home_index::kMissing;
using home_index::kNone;
namespace det_flag = home_index::det_flag;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;


// True for an empty string as well as one of spaces only; a tab counts as text.
bool blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// Walks the qualifying photos with their group lists.
template <class Visit>
bool walk(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope, bool by_camera, float threshold,
          Groups& groups, Visit&& visit) {
    // No photo set means the scope cannot be answered, which is reported as false; a scope that
    // merely matches nothing returns true without any visit.
    const auto photos = ix.photo_set(scope, threshold);
    if (!photos) return false;
    const auto mask = ix.det_mask(scope);
    const bool filter = !scope.fams.empty();
    // Runs before the names are looked up and before the overflow check, because it can add names
    // to groups.
    const auto overrides = fam_sections(ix, filter, *photos, mask.get(), groups, threshold);
    std::vector<std::uint16_t> wanted;
    // A name the table did not know gets a new id here, one that no detection carries, so it
    // simply matches nothing.
    for (const auto& name : scope.fams)
        if (auto id = groups.id(name)) wanted.push_back(*id);
    // Checked only after the last call that can add a name. Past the limit some class keys hold
    // the placeholder id 0, so going on would credit photos to the wrong group.
    if (groups.overflowed()) return false;
    std::vector<std::uint16_t> list;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        const std::uint32_t gear = by_camera ? ix.camera[p] : ix.lens[p];
        if (gear == kNone || blank(ix.strs.text(gear))) continue;
        // The visitors turn the capture time into a day or month, so undated photos must not reach
        // them.
        if (ix.captured_ms[p] == kMissing) continue;
        list.clear();
        // The detections of photo p occupy the half-open range from det_offsets[p] to
        // det_offsets[p + 1]; equal offsets mean it has none.
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            if (!(ix.det_flags[d] & det_flag::kIdentified)) continue;
            const float conf = ix.det_confidence[d];
            // A NaN confidence passes whatever the threshold is, and a confidence equal to the
            // threshold passes too.
            if (!std::isnan(conf) && conf < threshold) continue;
            if (mask && !bit(*mask, d)) continue;
            const std::uint16_t g = section(ix, d, overrides, groups.ids);
            if (filter && std::find(wanted.begin(), wanted.end(), g) == wanted.end()) continue;
            // Each group enters the list once, so a photo with three detections in one group is
            // still counted once for that group.
            if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
        }
        if (list.empty()) continue;
        visit(p, gear, list);
    }
    return true;
}

// Positions in the reply's "gears" and "groups", assigned on first use.
struct Lists {
    nlohmann::json gears = nlohmann::json::array(), groups = nlohmann::json::array();
    std::unordered_map<std::uint32_t, std::uint64_t> gear_pos;
    std::unordered_map<std::uint16_t, std::uint64_t> group_pos;
    std::uint64_t gear(const HomeIndex& ix, std::uint32_t id) {
        // The size is read before the insertion, so the first id gets position 0 and the next new
        // one 1. That equals the index at which the name is appended below, and the two must stay
        // in step.
        auto [it, fresh] = gear_pos.try_emplace(id, gear_pos.size());
        if (fresh) gears.push_back(std::string(ix.strs.text(id)));
        return it->second;
    }
    std::uint64_t group(const Groups& g, std::uint16_t id) {
        auto [it, fresh] = group_pos.try_emplace(id, group_pos.size());
        if (fresh) groups.push_back(g.names[id]);
        return it->second;
    }
};

}  // namespace

std::optional<nlohmann::json> gear_rows_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                              bool by_camera, const collections::GearGroupMap& group_map,
                                              float threshold) {
    Groups groups(ix, group_map);
    Lists lists;
    nlohmann::json rows = nlohmann::json::array();
    // Gears and groups are registered only from inside the visitor, so the reply names none that
    // lacks a row. A photo with two groups yields two rows with the same photo id.
    const bool ok = walk(ix, scope, by_camera, threshold, groups,
                         [&](std::size_t p, std::uint32_t gear, const std::vector<std::uint16_t>& list) {
                             const auto gi = lists.gear(ix, gear);
                             const std::string day = bucket_key(ix.captured_ms[p], false);
                             for (auto g : list)
                                 rows.push_back({gi, ix.photo_id[p], lists.group(groups, g), day});
                         });
    if (!ok) return std::nullopt;
    return nlohmann::json{{"gears", std::move(lists.gears)}, {"groups", std::move(lists.groups)}, {"rows", std::move(rows)}};
}

std::optional<nlohmann::json> gear_cells_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                               bool by_camera, const collections::GearGroupMap& group_map,
                                               float threshold) {
    Groups groups(ix, group_map);
    Lists lists;
    struct Cell {
        std::uint64_t photos = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    };
    // Keyed by gear position and a running month number; the map's order is the order of the cells
    // in the reply.
    std::map<std::pair<std::uint64_t, std::int64_t>, Cell> cells;
    const bool ok = walk(ix, scope, by_camera, threshold, groups,
                         [&](std::size_t p, std::uint32_t gear, const std::vector<std::uint16_t>& list) {
                             const auto gi = lists.gear(ix, gear);
                             const std::string day = bucket_key(ix.captured_ms[p], false);
                             // "YYYY-MM-DD" (or with a sign): year and month.
                             const std::size_t dash = day.find('-', 1);
                             const std::int64_t year = std::stoll(day.substr(0, dash));
                             const std::int64_t month = std::stoll(day.substr(dash + 1, 2));
                             // Months become one integer so that they sort by time, also across
                             // year zero. For "2024-03-09" the key is 2024 * 12 + 3 - 1 = 24290.
                             Cell& c = cells[{gi, year * 12 + month - 1}];
                             // Counts the photo once however many groups it has, so the pair
                             // counts of a cell can add up to more than its photos.
                             ++c.photos;
                             for (auto g : list) {
                                 const auto gx = lists.group(groups, g);
                                 // A linear search that keeps the pairs in the order in which the
                                 // cell first met each group.
                                 auto it = std::find_if(c.pairs.begin(), c.pairs.end(),
                                                        [&](const auto& pr) { return pr.first == gx; });
                                 if (it == c.pairs.end()) c.pairs.emplace_back(gx, 1);
                                 else ++it->second;
                             }
                         });
    if (!ok) return std::nullopt;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [key, c] : cells) {
        // Reverses the month key: 24290 gives year 2024 and month 24290 - 24288 + 1 = 3. Flooring
        // matters for negative keys: -1 gives year -1 and month 12, where truncation would give
        // year 0 and month 0.
        const std::int64_t y = floor_div(key.second, 12), m = key.second - y * 12 + 1;
        nlohmann::json pairs = nlohmann::json::array();
        // Both elements are numbers, so the braces make a two-element array and not an object
        // member.
        for (const auto& [g, n] : c.pairs) pairs.push_back({g, n});
        out.push_back({key.first, y < 0 ? fmt::format("-{:04}-{:02}", -y, m) : fmt::format("{:04}-{:02}", y, m),
                       c.photos, std::move(pairs)});
    }
    return nlohmann::json{{"cells", std::move(out)}, {"gears", std::move(lists.gears)}, {"groups", std::move(lists.groups)}};
}

// Counts distinct photo ids through sets, because a photo has one row per group and would
// otherwise be counted repeatedly in the cell total. Repeated rows collapse the same way. Pairs
// come out ordered by group position.
nlohmann::json gear_cells_from_rows(const nlohmann::json& reply) {
    struct Cell {
        std::set<std::int64_t> photos;
        std::map<std::uint64_t, std::set<std::int64_t>> groups;
    };
    std::map<std::pair<std::uint64_t, std::string>, Cell> cells;
    // The default iterator is only a filler for a reply that is not an object; the test below
    // checks the type first and so never compares it.
    const auto rows = reply.is_object() ? reply.find("rows") : nlohmann::json::const_iterator{};
    if (reply.is_object() && rows != reply.end() && rows->is_array())
        for (const auto& r : *rows) {
            if (!r.is_array() || r.size() < 4) continue;
            // Gear and group must be stored as unsigned numbers, which rules out negative
            // positions; a photo id may be negative.
            if (!r[0].is_number_unsigned() || !r[1].is_number_integer() || !r[2].is_number_unsigned() ||
                !r[3].is_string())
                continue;
            // An id above INT64_MAX would change its value in the signed conversion below, and
            // could then merge with another photo.
            if (r[1].is_number_unsigned() && r[1].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
            const std::int64_t photo = r[1].get<std::int64_t>();
            // The first seven characters are the month: "2024-03-09" becomes "2024-03". A shorter
            // string is used whole.
            Cell& c = cells[{r[0].get<std::uint64_t>(), r[3].get<std::string>().substr(0, 7)}];
            c.photos.insert(photo);
            c.groups[r[2].get<std::uint64_t>()].insert(photo);
        }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [key, c] : cells) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const auto& [g, ids] : c.groups) pairs.push_back({g, ids.size()});
        out.push_back({key.first, key.second, c.photos.size(), std::move(pairs)});
    }
    // Yields null for an absent member or a reply that is not an object. The arrays are copied
    // unchanged because the cells still refer to positions in them.
    auto member = [&](const char* k) {
        if (!reply.is_object()) return nlohmann::json();
        auto it = reply.find(k);
        return it == reply.end() ? nlohmann::json() : *it;
    };
    return nlohmann::json{{"cells", std::move(out)}, {"gears", member("gears")}, {"groups", member("groups")}};
}

}  // namespace quillo_core::home_index_agg

namespace quillo_core::home_index_agg {

namespace {

// Needs a sorted, non-empty vector; with no elements the index n / 2 - 1 would wrap around. For
// 100, 200, 400, 800 the result is (200 + 400) * 0.5 = 300.
double median(const std::vector<double>& v) {
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

}  // namespace

// Takes the accumulators by value because it sorts their contents and moves parts into the reply.
// The focal and iso values must be free of NaN, which has no place in a sort order.
nlohmann::json gear_summary_rows(std::vector<std::pair<std::string, GearAcc>> accs) {
    // Most photos first; equal counts fall back to the key, which makes the order independent of
    // how the caller collected the gears.
    std::sort(accs.begin(), accs.end(), [](const auto& a, const auto& b) {
        return a.second.photos != b.second.photos ? a.second.photos > b.second.photos : a.first < b.first;
    });
    nlohmann::json rows = nlohmann::json::array();
    for (auto& [key, a] : accs) {
        // The sorts come before the row is built, since the median and the front and back reads
        // below depend on them.
        std::stable_sort(a.focal.begin(), a.focal.end());
        std::stable_sort(a.iso.begin(), a.iso.end());
        std::sort(a.days.begin(), a.days.end());
        nlohmann::json by_group = nlohmann::json::object();
        for (const auto& [g, n] : a.by_group) by_group[g] = n;
        // The focal range is null when there is no value or only one distinct value: 50, 50 gives
        // null, while 24, 70 gives min 24, median 47, max 70. The ISO median needs just one value,
        // and a single day appears as both ends of the span.
        rows.push_back(
            {{"key", key},
             {"photos", a.photos},
             {"species", a.species},
             {"byGroup", std::move(by_group)},
             {"focal", !a.focal.empty() && a.focal.front() != a.focal.back()
                           ? nlohmann::json{{"min", a.focal.front()}, {"median", median(a.focal)}, {"max", a.focal.back()}}
                           : nlohmann::json()},
             {"isoMedian", a.iso.empty() ? nlohmann::json() : nlohmann::json(median(a.iso))},
             {"span", a.days.empty() ? nlohmann::json() : nlohmann::json{{"from", a.days.front()}, {"to", a.days.back()}}}});
    }
    const auto n = rows.size();
    return nlohmann::json{{"distinct", n}, {"rows", std::move(rows)}};
}

// Selects detections by the same tests as walk, but a photo without a capture time still counts
// here and merely adds no day.
std::optional<nlohmann::json> gear_summary_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                                 bool by_camera, const collections::GearGroupMap& group_map,
                                                 float threshold) {
    const auto photos = ix.photo_set(scope, threshold);
    if (!photos) return std::nullopt;
    const auto mask = ix.det_mask(scope);
    Groups groups(ix, group_map);
    const bool filter = !scope.fams.empty();
    const auto overrides = fam_sections(ix, filter, *photos, mask.get(), groups, threshold);
    std::vector<std::uint16_t> wanted;
    for (const auto& name : scope.fams)
        if (auto id = groups.id(name)) wanted.push_back(*id);
    if (groups.overflowed()) return std::nullopt;

    struct Acc {
        std::uint64_t photos = 0;
        std::unordered_set<std::uint32_t> species;
        std::unordered_map<std::uint16_t, std::uint64_t> by_group;
        std::vector<double> focal, iso;
        std::vector<std::int64_t> days;
    };
    std::unordered_map<std::uint32_t, Acc> accs;
    // Remembers per species key whether it is rank level, so the text is examined once and not for
    // each detection.
    std::unordered_map<std::uint32_t, bool> rank_level_memo;
    std::vector<std::uint16_t> list;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        const std::uint32_t gear = by_camera ? ix.camera[p] : ix.lens[p];
        if (gear == kNone || blank(ix.strs.text(gear))) continue;
        list.clear();
        Acc* acc = nullptr;
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            if (!(ix.det_flags[d] & det_flag::kIdentified)) continue;
            const float conf = ix.det_confidence[d];
            if (!std::isnan(conf) && conf < threshold) continue;
            if (mask && !bit(*mask, d)) continue;
            const std::uint16_t g = section(ix, d, overrides, groups.ids);
            if (filter && std::find(wanted.begin(), wanted.end(), g) == wanted.end()) continue;
            // The entry is created at the first qualifying detection, so a gear without one gets
            // no row. The pointer stays valid because unordered_map does not move its elements
            // when it grows.
            if (!acc) acc = &accs[gear];
            const std::uint32_t sp = ix.species_key[d];
            if (sp != kNone && !ix.strs.text(sp).empty()) {
                auto [it, fresh] = rank_level_memo.try_emplace(sp, false);
                if (fresh) it->second = rank_level::is_rank_level(ix.strs.text(sp));
                // A rank-level key is left out of the species count only; its detection still
                // counts for the photo and the group.
                if (!it->second) acc->species.insert(sp);
            }
            if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
        }
        if (!acc) continue;
        ++acc->photos;
        for (auto g : list) ++acc->by_group[g];
        // The comparison drops zero, negative and NaN focal lengths alike.
        if (ix.focal_mm[p] > 0) acc->focal.push_back(ix.focal_mm[p]);
        if (!std::isnan(ix.iso[p])) acc->iso.push_back(ix.iso[p]);
        // Flooring puts times before 1970 in the right day: -1 ms belongs to day -1, where plain
        // division would give day 0.
        if (ix.captured_ms[p] != kMissing) acc->days.push_back(floor_div(ix.captured_ms[p], kDayMs));
    }
    std::vector<std::pair<std::string, GearAcc>> out;
    for (auto& [gear, a] : accs) {
        GearAcc g;
        g.photos = a.photos;
        g.species = a.species.size();
        for (const auto& [id, n] : a.by_group) g.by_group[groups.names[id]] = n;
        g.focal = std::move(a.focal);
        g.iso = std::move(a.iso);
        // Days are sorted as numbers and only the first and last are turned into text, which is
        // all the span needs.
        std::sort(a.days.begin(), a.days.end());
        if (!a.days.empty()) {
            g.days.push_back(bucket_key(a.days.front() * kDayMs, false));
            g.days.push_back(bucket_key(a.days.back() * kDayMs, false));
        }
        out.emplace_back(std::string(ix.strs.text(gear)), std::move(g));
    }
    return gear_summary_rows(std::move(out));
}

}  // namespace quillo_core::home_index_agg
