/*
 * Builds the JSON timeline for a card scope by walking the home index's per-photo columns, keeping
 * no state between calls. A first pass over the base-filtered photos creates the buckets; a second
 * adds group and family counts to buckets that already exist, so their order matters. The buckets
 * are then written in time order, and a last pass over the scope without its period counts photos
 * whose capture time is missing or implausible.
 */
#include "core/home_index/timeline_agg.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/home_index/groups.h"
#include "core/review/card_scope.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::floor_div;
using home_index::kMissing;
using home_index::kNone;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;


}  // namespace

std::string bucket_key(std::int64_t start_ms, bool hourly) {
    // Flooring keeps times before 1970 on the right day: -1 ms gives day -1 with 86,399,999 ms
    // left over, so the hourly key is "1969-12-31 23".
    const std::int64_t days = floor_div(start_ms, kDayMs);
    // Civil date of a day number (days since 1970-01-01).
    const std::int64_t z = days + 719468;
    // Division truncates toward zero, so a negative z is shifted first to land in the era below: z
    // = -1 gives era -1 and doe 146096, never a negative doe.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, which puts the leap day last; January and February therefore
    // belong to the next civil year. Day 0 gives yoe 369, doy 306 and mp 10, hence 1970-01-01.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    std::string key = y < 0 ? fmt::format("-{:04}-{:02}-{:02}", -y, m, d) : fmt::format("{:04}-{:02}-{:02}", y, m, d);
    if (hourly) key += fmt::format(" {:02}", floor_div(start_ms - days * kDayMs, kHourMs));
    return key;
}

std::optional<nlohmann::json> timeline_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                             const std::optional<collections::GearGroupMap>& group_map, bool hourly,
                                             std::int64_t now_ms, float threshold) {
    const auto p = ix.photo_set(scope, threshold);
    if (!p) return std::nullopt;
    const auto p_all = ix.photo_set(scope.without_period(), threshold);
    if (!p_all) return std::nullopt;
    const auto mask = ix.det_mask(scope);
    const auto retained = ix.retained(threshold);
    const auto exists = ix.exists_det(scope, threshold);
    auto counted_base = [&](std::size_t r) { return bit(*retained, r) && (!exists || bit(*exists, r)); };
    // The base set: photos in scope that are also retained and, if an exists mask is given, set
    // there too. Without that mask, all ones leave the word unchanged.
    Bits c = *p;
    for (std::size_t w = 0; w < c.size(); ++w) c[w] &= (*retained)[w] & (exists ? (*exists)[w] : ~0ull);

    const std::int64_t width = hourly ? kHourMs : kDayMs;
    auto implausible = [&](std::size_t r) {
        // The index's own flag decides when there is a session start. Otherwise a photo is
        // implausible only if it lies more than one day ahead of now_ms.
        if (bit(ix.has_session_start, r)) return bit(ix.implausible, r);
        return ix.captured_ms[r] != kMissing && now_ms + kDayMs < ix.captured_ms[r];
    };
    const std::size_t n = ix.photo_count();

    struct Bucket {
        std::unordered_map<std::uint32_t, std::uint64_t> places;
        std::unordered_map<std::uint16_t, std::uint64_t> by_group;
        std::uint64_t family = 0;
    };
    std::map<std::int64_t, Bucket> buckets;
    for (std::size_t r = 0; r < n; ++r) {
        if (!bit(c, r) || ix.captured_ms[r] == kMissing || implausible(r)) continue;
        ++buckets[floor_div(ix.captured_ms[r], width)].places[ix.place[r]];
    }

    const bool filter = !scope.fams.empty();
    const collections::GearGroupMap map = group_map.value_or(collections::GearGroupMap{});
    Groups groups(ix, map);
    std::vector<std::uint16_t> fam_ids;
    SectionOverrides overrides;
    const bool with_groups = group_map || filter;
    if (with_groups) {
        overrides = fam_sections(ix, filter, *p, mask.get(), groups, threshold);
        for (const auto& name : scope.fams)
            if (auto id = groups.id(name)) fam_ids.push_back(*id);
    }
    // Group ids are 16 bits wide, so an overflowed table yields no answer at all.
    if (groups.overflowed()) return std::nullopt;
    std::vector<std::uint16_t> g;
    auto family_hit = [&](const std::vector<std::uint16_t>& ids) {
        for (auto id : ids)
            if (std::find(fam_ids.begin(), fam_ids.end(), id) != fam_ids.end()) return true;
        return false;
    };
    if (with_groups)
        for (std::size_t r = 0; r < n; ++r) {
            // This pass walks p rather than c, so byGroup is not limited to the photos counted in
            // the base set.
            if (!bit(*p, r) || ix.captured_ms[r] == kMissing || implausible(r)) continue;
            photo_groups(ix, r, mask.get(), overrides, groups.ids, threshold, g);
            if (g.empty()) continue;
            auto it = buckets.find(floor_div(ix.captured_ms[r], width));
            // A bucket without counted photos has no place in the reply.
            if (it == buckets.end()) continue;
            // A photo in several groups adds one to each of them, but at most one to family.
            for (auto id : g) ++it->second.by_group[id];
            if (family_hit(g)) ++it->second.family;
        }

    nlohmann::json list = nlohmann::json::array();
    std::uint64_t dated = 0;
    for (const auto& [b, bucket] : buckets) {
        std::uint64_t total = 0, best = 0;
        std::uint32_t top = kNone;
        bool have = false;
        for (const auto& [place, count] : bucket.places) {
            total += count;
            bool better = !have || count > best;
            // Ties need a fixed rule because the map's iteration order is unspecified: a named
            // place beats none, then the smaller text wins. With Oslo, Bergen and none at 3 each,
            // Bergen is chosen; none wins only with a strictly higher count.
            if (have && count == best) {
                if (top == kNone) better = place != kNone;
                else if (place != kNone) better = ix.strs.text(place) < ix.strs.text(top);
                else better = false;
            }
            if (better) {
                best = count;
                top = place;
                have = true;
            }
        }
        if (filter && bucket.family == 0) continue;
        // With a family filter the total is the number of matching photos, while the place still
        // comes from the whole base set.
        const std::uint64_t photos = filter ? bucket.family : total;
        dated += photos;
        list.push_back({{"key", bucket_key(b * width, hourly)},
                        {"photos", photos},
                        {"place", top == kNone ? nlohmann::json() : nlohmann::json(std::string(ix.strs.text(top)))},
                        {"byGroup", with_groups ? by_group_json(&bucket.by_group, groups) : nlohmann::json::object()}});
    }

    std::uint64_t undated = 0, late = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (!bit(*p_all, r)) continue;
        const bool missing = ix.captured_ms[r] == kMissing;
        // Photos with a plausible time are left out here, since the buckets cover them within the
        // period.
        if (!missing && !implausible(r)) continue;
        bool counts;
        if (!filter) {
            counts = counted_base(r);
        } else {
            photo_groups(ix, r, mask.get(), overrides, groups.ids, threshold, g);
            counts = family_hit(g);
        }
        if (counts) ++(missing ? undated : late);
    }
    return nlohmann::json{{"buckets", std::move(list)}, {"dated", dated}, {"undated", undated}, {"implausible", late}};
}

}  // namespace quillo_core::home_index_agg
