// The gear page from the home index: one row per photo and group of each
// lens or body, or photos per gear and month; and the months folded from
// rows read from the database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// {"gears", "groups", "rows"}: rows [gear, photo id, group, "YYYY-MM-DD"];
// none when the index cannot answer the scope.
std::optional<nlohmann::json> gear_rows_value(const home_index::HomeIndex& ix,
                                              const quillo_tauri::server::CardScope& scope, bool by_camera,
                                              const collections::GearGroupMap& groups, float threshold);

// {"cells", "gears", "groups"}: cells [gear, "YYYY-MM", photos, [[group,
// photos], ...]] ordered by gear then month.
std::optional<nlohmann::json> gear_cells_value(const home_index::HomeIndex& ix,
                                               const quillo_tauri::server::CardScope& scope, bool by_camera,
                                               const collections::GearGroupMap& groups, float threshold);

// The cells of a rows reply; elements of another shape are skipped.
nlohmann::json gear_cells_from_rows(const nlohmann::json& rows_reply);

}  // namespace quillo_core::home_index_agg

namespace quillo_core::home_index_agg {

// {"distinct", "rows"}: per gear its photos, species, photos per group,
// focal lengths, median ISO and first and last day; none when the index
// cannot answer the scope.
std::optional<nlohmann::json> gear_summary_value(const home_index::HomeIndex& ix,
                                                 const quillo_tauri::server::CardScope& scope, bool by_camera,
                                                 const collections::GearGroupMap& groups, float threshold);

// The reply's row of one gear from its photos' values (sorted here).
struct GearAcc {
    std::uint64_t photos = 0;
    std::uint64_t species = 0;
    std::map<std::string, std::uint64_t> by_group;
    std::vector<double> focal, iso;
    std::vector<std::string> days;
};
// {"distinct", "rows"} ordered by photos, then key bytes.
nlohmann::json gear_summary_rows(std::vector<std::pair<std::string, GearAcc>> accs);

}  // namespace quillo_core::home_index_agg
