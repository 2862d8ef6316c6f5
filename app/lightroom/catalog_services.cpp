/*
 * Prepares photo identifiers for batch work: one function cleans the list a request sends, the
 * other loads those the store already has for a catalog.
 */
#include "app/lightroom/catalog_services.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/store/catalogs.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcat {

std::vector<std::string> rerun_lr_ids(const nlohmann::json& body) {
    std::vector<std::string> out;
    if (!body.is_object()) return out;
    auto it = body.find("lr_ids");
    if (it == body.end() || !it->is_array()) return out;
    std::unordered_set<std::string> seen;
    for (const auto& v : *it) {
        if (!v.is_string()) continue;
        std::string id(quillo_core::taxonomy::trim_unicode(v.get_ref<const std::string&>()));
        // Trimming comes before both tests, so [" a ", "a", 7, " ", "b"] gives "a" and "b". `seen`
        // keeps its own copy, which leaves `id` free to be moved out.
        if (id.empty() || !seen.insert(id).second) continue;
        out.push_back(std::move(id));
    }
    return out;
}

std::set<std::string> known_lr_ids(quillo_core::db::ReadPool& pool, const std::string& catalog) {
    auto r = pool.lock();
    auto ids = quillo_core::store::image_ids(*r, catalog);
    if (!ids) {
        quillo_core::applog::durable(
            fmt::format("[quillo] photos of {} not read: {}", catalog, ids.error().to_string()));
        // The caller cannot tell this from a catalog without photos; only the log shows the
        // failure.
        return {};
    }
    return {std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end())};
}

}  // namespace quillo_tauri::lrcat
