/*
 * Answers the threatened-species card in one pass over the photos of the scope: every box that
 * passes the tests of the loop is folded into the accumulator of its level, and the levels with
 * photos become JSON. The photo set, the box mask and the section overrides are made first,
 * because the loop reads all three. A result of none means the index gave no answer, while an
 * empty list is a real one.
 */
#include "core/home_index/iucn_agg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core/home_index/groups.h"
#include "core/review/card_scope.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::kNone;
namespace det_flag = home_index::det_flag;

std::optional<nlohmann::json> iucn_summary_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                                 const collections::GearGroupMap& group_map, float threshold) {
    const auto photos = ix.photo_set(scope, threshold);
    if (!photos) return std::nullopt;
    const auto mask = ix.det_mask(scope);
    Groups groups(ix, group_map);
    const bool filter = !scope.fams.empty();
    const auto overrides = fam_sections(ix, filter, *photos, mask.get(), groups, threshold);
    std::vector<std::uint16_t> wanted;
    for (const auto& name : scope.fams)
        if (auto id = groups.id(name)) wanted.push_back(*id);
    // Tested after the sections and the wanted names have both gone through groups, so an overflow
    // in either step ends the call before a box is counted.
    if (groups.overflowed()) return std::nullopt;

    struct Level {
        std::unordered_set<std::uint32_t> species, species_ok;
        std::uint64_t photos = 0, photos_ok = 0;
    };
    std::array<Level, 4> levels;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        // Fresh for each photo: two EN boxes of species 8 and 9 in one photo grow the species set
        // by two but the photos by one.
        std::array<bool, 4> counted{}, counted_ok{};
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            const std::uint8_t code = ix.iucn_code[d];
            // The code indexes levels directly, so this test also keeps the index inside the four
            // entries.
            if (code == 0 || code > 3) continue;
            if (!(ix.det_flags[d] & det_flag::kIdentified)) continue;
            const float conf = ix.det_confidence[d];
            // A box without a confidence (NaN) passes the floor.
            if (!std::isnan(conf) && conf < threshold) continue;
            if (mask && !bit(*mask, d)) continue;
            if (filter &&
                std::find(wanted.begin(), wanted.end(), section(ix, d, overrides, groups.ids)) == wanted.end())
                continue;
            Level& l = levels[code];
            const std::uint32_t sp = ix.species_key[d];
            if (sp != kNone) l.species.insert(sp);
            if (!counted[code]) {
                counted[code] = true;
                ++l.photos;
            }
            if (ix.det_flags[d] & det_flag::kValidated) {
                if (sp != kNone) l.species_ok.insert(sp);
                if (!counted_ok[code]) {
                    counted_ok[code] = true;
                    ++l.photos_ok;
                }
            }
        }
    }
    static constexpr std::array<const char*, 4> kCodes = {"", "CR", "EN", "VU"};
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t code = 1; code < levels.size(); ++code) {
        const Level& l = levels[code];
        if (l.photos == 0) continue;
        list.push_back({{"code", kCodes[code]},
                        {"photos", l.photos},
                        {"photosConfirmed", l.photos_ok},
                        {"species", l.species.size()},
                        {"speciesConfirmed", l.species_ok.size()}});
    }
    return nlohmann::json{{"levels", std::move(list)}};
}

}  // namespace quillo_core::home_index_agg
