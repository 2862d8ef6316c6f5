/*
 * Reports as JSON which photo sources are ready. One query gives each catalog with its photo
 * count, a rule per kind turns that row into an Entry with a rank and a state, and the sorted
 * entries are listed while ranks 0 and 1 are totalled. Lightroom catalogs are judged by opening
 * them now, folder and apple sources by their stored metadata revision first.
 */
#include "core/stacks/readiness.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/lightroom/catalog_open.h"
#include "core/migrations/settings.h"
#include "core/stacks/stacks.h"
#include "core/text/text.h"

namespace quillo_core::stacks {

namespace dm = database_migrations;
using nlohmann::json;

namespace {

struct Source {
    std::string name, kind;
    std::optional<std::string> path;
    std::int64_t photos = 0;
};

struct Entry {
    // 0 needs a sync, 1 is unreachable, 2 is ready. It is both the sort key and what the totals
    // select on, so a new state needs a place in this order.
    int rank;
    std::string name, kind, state;
    std::int64_t photos;
    std::optional<std::string> reason;
};

bool usable(const std::optional<std::string>& path) {
    return path && !taxonomy::trim_unicode(*path).empty();
}

}  // namespace

json readiness(db::Connection& conn) {
    std::vector<Source> sources;
    // The inner join drops catalogs without a photo that has an lr_id, and a null kind counts as
    // lightroom.
    if (auto q = conn.query(
            "SELECT c.name, COALESCE(c.kind, 'lightroom'), c.path, COUNT(i.id) FROM catalogs c "
            "JOIN images i ON i.catalog = c.name AND i.lr_id IS NOT NULL GROUP BY c.name, c.kind, c.path")) {
        if (auto rows = q->rows())
            for (const auto& r : *rows) {
                auto name = r.opt_str(0);
                auto kind = r.opt_str(1);
                auto count = r.opt_i64(3);
                if (!name || !kind || !count) continue;
                sources.push_back({std::move(*name), std::move(*kind), r.opt_str(2), *count});
            }
    }

    std::vector<Entry> entries;
    for (const auto& s : sources) {
        if (s.kind == "lightroom") {
            const bool opens = usable(s.path) && lrcat::open_catalog(*s.path).has_value();
            if (opens) entries.push_back({2, s.name, s.kind, "ready", s.photos, std::nullopt});
            else entries.push_back({1, s.name, s.kind, "unreachable", s.photos, "lrcat_missing"});
            continue;
        }
        if (s.kind != "folder" && s.kind != "apple") continue;
        // A missing mark reads as "0" and an unparsable one falls back to 0.
        const auto rev = dm::parse_setting_i64(dm::get_setting(conn, dm::per_name_key("meta_rev", s.name), "0"))
                             .value_or(0);
        // This comes before the path check, so a folder with a current mark is ready without its
        // directory being looked at.
        if (rev >= kCurrentMetaRev) {
            entries.push_back({2, s.name, s.kind, "ready", s.photos, std::nullopt});
            continue;
        }
        // With an error code, is_directory returns false on a failure instead of throwing.
        std::error_code ec;
        if (s.kind == "folder" && !(usable(s.path) && std::filesystem::is_directory(*s.path, ec)))
            entries.push_back({1, s.name, s.kind, "unreachable", s.photos, "folder_missing"});
        else
            entries.push_back({0, s.name, s.kind, "needs_sync", s.photos, std::nullopt});
    }
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
        return std::tie(a.rank, a.name) < std::tie(b.rank, b.name);
    });

    std::int64_t sync_n = 0, sync_photos = 0, gone_n = 0, gone_photos = 0;
    json list = json::array();
    for (const auto& e : entries) {
        if (e.rank == 0) ++sync_n, sync_photos += e.photos;
        if (e.rank == 1) ++gone_n, gone_photos += e.photos;
        list.push_back({{"kind", e.kind},
                        {"name", e.name},
                        {"photos", e.photos},
                        {"reason", e.reason ? json(*e.reason) : json(nullptr)},
                        {"state", e.state}});
    }
    return {{"currentRev", kCurrentMetaRev},
            {"needsSync", {{"photos", sync_photos}, {"sources", sync_n}}},
            {"sources", std::move(list)},
            {"unreachable", {{"photos", gone_photos}, {"sources", gone_n}}}};
}

}  // namespace quillo_core::stacks
