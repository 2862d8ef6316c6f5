/*
 * Collects the distinct species keys of a scope and turns a list of such names into the JSON the
 * globe draws. Under a families filter the keys come from the per-group photo sets of
 * group_sets.cpp, otherwise from one DISTINCT query. The reply step touches the taxonomy database
 * only under the slot's mutex.
 */
#include "app/home_index/globe_cells.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "app/home_index/group_sets.h"
#include "app/taxonomy/taxonomy_slot.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
using nlohmann::json;

std::vector<std::string> globe_species(db::Connection& conn, const CardScope& scope,
                                       const quillo_core::collections::GearGroupMap& groups, float threshold,
                                       bool* failed) {
    std::vector<std::string> names;
    auto fail = [&] {
        if (failed) *failed = true;
    };
    if (!scope.fams.empty()) {
        for (const auto& [key, by_group] : fams_species_sets(conn, scope, groups, threshold, failed))
            for (const auto& name : scope.fams)
                if (auto g = by_group.find(name); g != by_group.end() && !g->second.empty()) {
                    names.push_back(key);
                    // One listed group with photos is enough; stopping here keeps a key that
                    // matches several groups from being added twice.
                    break;
                }
        return names;
    }
    ScopeBinds binds = scope.binds(threshold);
    // The scope's detection binds follow its own binds, the order in which retained_cte's
    // placeholders expect them.
    append_binds(binds, scope.det_binds());
    auto rows = conn.query(retained_cte(scope) + " SELECT DISTINCT sci FROM r WHERE sci IS NOT NULL", to_params(binds));
    if (!rows) {
        fail();
        return names;
    }
    if (!rows->for_each([&](const db::Row& r) {
            if (auto sci = r.opt_str(0)) names.push_back(std::move(*sci));
            return true;
        }))
        fail();
    return names;
}

json globe_reply(TaxonomySlot& slot, std::span<const std::string> names) {
    auto error_reply = [](std::string text) {
        return json{{"cells", json::array()}, {"classes", json::array()}, {"error", std::move(text)}};
    };
    std::lock_guard lock(slot.mu);
    if (!slot.db) return error_reply("taxonomy not loaded");
    auto cells = slot.db->globe_cells(names);
    if (!cells) return error_reply(cells.error().message());
    json flat = json::array();
    std::vector<std::string> classes;
    for (const auto& c : *cells) {
        // Classes are numbered by first appearance, so cells of classes A, B, A give positions 0,
        // 1, 0 and `classes` [A, B]. `count` is the number of cells, a third of the flat array's
        // length.
        auto it = std::find(classes.begin(), classes.end(), c.class_);
        if (it == classes.end()) it = classes.insert(classes.end(), c.class_);
        flat.push_back(c.lat);
        flat.push_back(c.lon);
        flat.push_back(it - classes.begin());
    }
    return json{{"cells", std::move(flat)}, {"classes", classes}, {"count", cells->size()}, {"species", names.size()}};
}

}  // namespace quillo_tauri::server
