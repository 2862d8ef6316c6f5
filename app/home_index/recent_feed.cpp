#include "app/home_index/recent_feed.h"

#include <algorithm>

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using nlohmann::json;

quillo_core::Result<json> recent_value(db::Connection& conn, std::string_view since, std::int64_t limit,
                                       const coll::GearGroupMap& groups) {
    if (since.empty()) {
        auto cursor = conn.query_str("SELECT CAST(max(created_at) AS VARCHAR) FROM detections");
        if (!cursor) return std::unexpected(std::move(cursor).error());
        return json{{"cursor", cursor->value_or("")}, {"photos", json::array()}};
    }
    // Every box written in one transaction carries the same time, so a page
    // cut inside one time would lose the photos beyond the cut for good (the
    // next page starts after that time): the page also takes the rest of
    // its last time.
    constexpr std::string_view kSql =
        "WITH f AS (SELECT d.image_id, d.id AS did, d.created_at AS t, i.lr_id, i.lat, i.lon, "
        "CAST(d.created_at AS VARCHAR) AS at_text, d.animal_class, d.validated_species, d.candidates "
        "FROM detections d JOIN images i ON i.id = d.image_id WHERE d.created_at > CAST(? AS TIMESTAMP) "
        "QUALIFY row_number() OVER (PARTITION BY d.image_id ORDER BY d.id) = 1), "
        "page AS (SELECT t FROM f ORDER BY t ASC LIMIT ?) "
        "SELECT lr_id, lat, lon, at_text, animal_class, validated_species, candidates FROM f "
        "WHERE t <= (SELECT max(t) FROM page) ORDER BY t ASC, did ASC";
    auto rows = conn.query(kSql, db::params(std::string(since), limit));
    if (!rows) return std::unexpected(std::move(rows).error());
    json photos = json::array();
    std::string cursor(since);
    auto read = rows->for_each([&](const db::Row& r) {
        coll::RecentRow row;
        row.lr_id = r.str(0);
        row.lat = r.opt_f64(1);
        row.lon = r.opt_f64(2);
        row.created_at = r.str(3);
        row.animal_class = r.str(4);
        row.validated_species = r.str(5);
        row.candidates = r.str(6);
        cursor = row.created_at;
        photos.push_back(coll::recent_item(row, groups));
        return true;
    });
    if (!read) return std::unexpected(std::move(read).error());
    return json{{"cursor", std::move(cursor)}, {"photos", std::move(photos)}};
}

}  // namespace quillo_tauri::server
