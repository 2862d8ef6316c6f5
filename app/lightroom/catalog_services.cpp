#include "app/lightroom/catalog_services.h"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "core/store/catalogs.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcat {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::vector<std::string> rerun_lr_ids(const nlohmann::json& body) {
    std::vector<std::string> out;
    if (!body.is_object()) return out;
    auto it = body.find("lr_ids");
    if (it == body.end() || !it->is_array()) return out;
    std::unordered_set<std::string> seen;
    for (const auto& v : *it) {
        if (!v.is_string()) continue;
        std::string id(quillo_core::taxonomy::trim_unicode(v.get_ref<const std::string&>()));
        if (id.empty() || !seen.insert(id).second) continue;
        out.push_back(std::move(id));
    }
    return out;
}

std::optional<std::string> lrcat_path_for(quillo_core::db::ReadPool& pool, const std::string& catalog) {
    auto r = pool.lock();
    auto row = quillo_core::store::catalog_row(*r, catalog);
    if (!row || !*row || (*row)->path.empty()) return std::nullopt;
    return (*row)->path;
}

std::set<std::string> known_lr_ids(quillo_core::db::ReadPool& pool, const std::string& catalog) {
    auto r = pool.lock();
    auto ids = quillo_core::store::image_ids(*r, catalog);
    if (!ids) {
        quillo_core::applog::durable(
            fmt::format("[quillo] photos of {} not read: {}", catalog, ids.error().to_string()));
        return {};
    }
    return {std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end())};
}

std::optional<std::pair<std::string, std::size_t>> arm_lr_scope(ArmedLrScopes& scopes,
                                                                const std::vector<std::string>& nodes) {
    std::vector<std::string> kept;
    for (const auto& n : nodes)
        if (!blank(n)) kept.push_back(n);
    if (kept.empty()) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return scopes.with([&](auto& map) {
        // Two scopes armed within one clock tick still get their own token.
        auto n = static_cast<unsigned long long>(ns);
        std::string token = fmt::format("{:x}", n);
        while (map.contains(token)) token = fmt::format("{:x}", ++n);
        std::size_t count = kept.size();
        map.emplace(token, std::move(kept));
        return std::pair{token, count};
    });
}

}  // namespace quillo_tauri::lrcat
