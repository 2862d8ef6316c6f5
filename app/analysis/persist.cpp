#include "app/analysis/persist.h"

#include <cmath>

#include <fmt/format.h>

#include "app/places/geo_prior_pass.h"
#include "app/runtime/journal.h"
#include "app/places/photo_places.h"
#include "core/places/country_names.h"
#include "core/migrations/images.h"
#include "core/places/country_index.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using quillo_core::Result;
using quillo_core::db::Connection;
using quillo_core::db::params;
using quillo_core::db::Value;
using quillo_core::inference::Detection;
namespace vantor_link = quillo_core::vantor_link;

namespace {

// What the photo's stored row says before this store.
struct StoredPhoto {
    std::int64_t id = 0;
    bool on_trip = false;
    bool manual = false;
    bool thumbnail_missing = false;
    bool path_missing = false;
};

// The photo facts assignments, in column order, each only when present.
void add_fact(std::string& sql, quillo_core::db::Params& p, std::string_view assignment, Value v) {
    if (!sql.empty()) sql += ", ";
    sql += assignment;
    p.push_back(std::move(v));
}

void add_gear_text(std::string& sql, quillo_core::db::Params& p, std::string_view column,
                   const std::optional<std::string>& value) {
    if (!value) return;
    auto canonical = quillo_core::image_source::canonical_exposure_text(column, *value);
    add_fact(sql, p, fmt::format("{} = ?", column), canonical ? *canonical : *value);
}

// The facts a frame carries, each assigned only when present: rating, colour
// label, edited flag, capture time, then the gear in its canonical texts.
void add_photo_facts(std::string& sql, quillo_core::db::Params& p, const std::optional<std::int32_t>& rating,
                     const std::optional<std::string>& color_label, const std::optional<bool>& edited,
                     const std::optional<std::string>& captured_at, const Gear& gear) {
    if (rating) add_fact(sql, p, "rating = ?", *rating);
    if (color_label) add_fact(sql, p, "color_label = ?", *color_label);
    if (edited) add_fact(sql, p, "edited = ?", *edited);
    if (captured_at) add_fact(sql, p, "captured_at = CAST(? AS TIMESTAMP)", *captured_at);
    add_gear_text(sql, p, "camera_make", gear.camera_make);
    add_gear_text(sql, p, "camera_model", gear.camera_model);
    add_gear_text(sql, p, "camera_serial", gear.camera_serial);
    add_gear_text(sql, p, "lens", gear.lens);
    add_gear_text(sql, p, "iso", gear.iso);
    add_gear_text(sql, p, "aperture", gear.aperture);
    add_gear_text(sql, p, "shutter_speed", gear.shutter_speed);
    if (gear.focal_mm) add_fact(sql, p, "focal_mm = ?", *gear.focal_mm);
}

struct Rect {
    float x1, y1, x2, y2;
};

}  // namespace

Result<bool> release_trip_for_gps(Connection& conn, std::int64_t image_id, std::optional<float> lat,
                                  std::optional<float> lon) {
    auto point = quillo_core::geo::mappable_pair(lat, lon);
    if (!point) return false;
    auto changed = TRY_CTX("release trip placement",
                           conn.execute("UPDATE images SET trip_id = NULL, location = pre_trip_location, "
                                        "country = pre_trip_country, country_code = pre_trip_country_code, "
                                        "pre_trip_location = NULL, pre_trip_country = NULL, "
                                        "pre_trip_country_code = NULL, lat = ?, lon = ? "
                                        "WHERE id = ? AND trip_id IS NOT NULL",
                                        params(point->first, point->second, image_id)));
    if (changed == 0) return false;
    TRY_CTX("clear verdicts after trip release",
            conn.execute("UPDATE detections SET candidates_geo = NULL WHERE image_id = ?", params(image_id)));
    return true;
}

Result<> persist_identify_txn_scored(Connection& conn, std::int64_t session_id, std::string_view catalog,
                                     std::string_view lr_id, std::optional<float> lat, std::optional<float> lon,
                                     std::optional<std::string> country, std::optional<std::string> country_code,
                                     std::optional<std::int32_t> rating, std::optional<std::string> color_label,
                                     std::optional<bool> edited, std::optional<std::string> lr_path,
                                     std::optional<std::string> captured_at, const Gear& gear,
                                     const std::vector<Detection>& boxes,
                                     std::optional<std::string> thumbnail_path,
                                     const std::vector<std::optional<quillo_core::aesthetics::AestheticsScore>>& scores) {
    // 1. The stored photo. A failed lookup would abort the transaction, so
    // it is an error rather than "no row".
    auto row = TRY_CTX("look up photo",
                       conn.query_row("SELECT id, session_id, trip_id IS NOT NULL, COALESCE(location_manual, FALSE), "
                                      "thumbnail_path IS NULL, (lr_path IS NULL OR lr_path = '') "
                                      "FROM images WHERE lr_id = ?",
                                      params(lr_id)));
    bool fresh = !row;
    StoredPhoto photo;
    bool write_thumbnail = false;
    bool write_path = false;
    bool skip_country = false;
    if (fresh) {
        // 2. A new photo.
        std::optional<std::string_view> path_arg, thumb_arg;
        if (lr_path) path_arg = *lr_path;
        if (thumbnail_path) thumb_arg = *thumbnail_path;
        photo.id = TRY(quillo_core::database_migrations::insert_image(conn, session_id, lr_id, lat, lon, catalog,
                                                                      path_arg, thumb_arg));
    } else {
        photo = StoredPhoto{row->i64(0), row->boolean(2), row->boolean(3), row->boolean(4), row->boolean(5)};
        // 3.1 Usable coordinates take a photo off its trip placement.
        if (photo.on_trip && TRY(release_trip_for_gps(conn, photo.id, lat, lon))) photo.manual = false;
        // 3.2 Paths are filled, never replaced.
        write_thumbnail = photo.thumbnail_missing && thumbnail_path;
        write_path = photo.path_missing && lr_path && !lr_path->empty();
        // 3.3 A place set by hand keeps its country; the name is only tidied.
        if (photo.manual) {
            quillo_core::country_names::normalize_photo(conn, photo.id);
            skip_country = true;
        }
    }

    // 4. Country. A frame without a country leaves the stored one alone: it
    // may come from a catalog, a backfill or the user.
    if (!skip_country && (country || country_code)) {
        std::optional<std::string> name = country, code = country_code;
        if (country) {
            std::optional<std::string_view> code_arg;
            if (country_code) code_arg = *country_code;
            if (auto canon = quillo_core::country_names::canonical(*country, code_arg)) {
                name = canon->name;
                code = canon->code;
            }
        }
        TRY_CTX("store country",
                conn.execute("UPDATE images SET country = ?, country_code = ? "
                             "WHERE id = ? AND NOT COALESCE(location_manual, FALSE)",
                             params(name, code, photo.id)));
    }

    // 5. Photo facts.
    std::string sets;
    quillo_core::db::Params p;
    add_photo_facts(sets, p, rating, color_label, edited, captured_at, gear);
    sets += sets.empty() ? "analyzed_at = now()" : ", analyzed_at = now()";
    if (write_thumbnail) add_fact(sets, p, "thumbnail_path = ?", *thumbnail_path);
    if (write_path) add_fact(sets, p, "lr_path = ?", *lr_path);
    p.push_back(photo.id);
    TRY_CTX("store photo facts", conn.execute(fmt::format("UPDATE images SET {} WHERE id = ?", sets), p));

    // 6-7. The fresh boxes, then the undecided boxes they replace.
    auto keep = fresh_boxes_not_over_preserved(conn, photo.id, boxes);
    TRY_CTX("remove undecided boxes",
            conn.execute(fmt::format("DELETE FROM detections WHERE image_id = ? AND {}", kReplaceableBox),
                         params(photo.id)));

    // 8. One insert for every fresh box.
    if (!keep.empty()) {
        std::string sql =
            "INSERT INTO detections (image_id, session_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
            "candidates, focus_label, rtdetr_confidence, aesthetics_score, focus_score) VALUES ";
        quillo_core::db::Params bp;
        bp.reserve(keep.size() * 11);
        for (std::size_t i = 0; i < keep.size(); ++i) {
            const Detection& d = keep[i].get();
            if (i) sql += ",";
            sql += "(?, ?, ?, ?, ?, ?, ?, 'to_review', '[]', ?, ?, ?, ?)";
            // Scores follow the caller's box order, not the kept subset's.
            auto index = static_cast<std::size_t>(&d - boxes.data());
            const auto* score = index < scores.size() && scores[index] ? &*scores[index] : nullptr;
            bp.push_back(photo.id);
            bp.push_back(session_id);
            bp.push_back(static_cast<double>(d.x1));
            bp.push_back(static_cast<double>(d.y1));
            bp.push_back(static_cast<double>(d.x2 - d.x1));
            bp.push_back(static_cast<double>(d.y2 - d.y1));
            bp.push_back(d.className);
            bp.push_back(score ? score->focus_label : std::string("unknown"));
            bp.push_back(static_cast<double>(d.confidence));
            bp.push_back(score ? Value(static_cast<double>(score->score)) : Value());
            bp.push_back(score ? Value(static_cast<double>(score->focus_score)) : Value());
        }
        TRY_CTX("insert boxes", conn.execute(sql, bp));
    }

    // 9. The change journal, also when no box was inserted.
    if (journal::record_changes_for_images(conn, {photo.id}, journal::ChangeKind::analysis_done) != 1)
        return quillo_core::fail("journal: analysis of {} not recorded", lr_id);
    return {};
}

Result<> refresh_image_metadata(Connection& conn, std::string_view lr_id, std::optional<float> lat,
                                std::optional<float> lon, std::optional<std::string> country,
                                std::optional<std::string> country_code, std::optional<std::int32_t> rating,
                                std::optional<std::string> color_label, std::optional<bool> edited,
                                std::optional<std::string> captured_at, const Gear& gear,
                                std::optional<std::string> preview_digest) {
    std::optional<quillo_core::Error> first_error;
    auto note = [&](auto&& r) {
        if (!r && !first_error) first_error = r.error();
    };
    const auto before = photo_point(conn, lr_id);
    auto row = conn.query_row("SELECT id, COALESCE(location_manual, FALSE) FROM images WHERE lr_id = ?",
                              params(lr_id));
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const std::int64_t id = (*row)->i64(0);
    bool manual = (*row)->boolean(1);
    if (auto released = release_trip_for_gps(conn, id, lat, lon); !released) note(released);
    else if (*released) manual = false;

    std::string sets;
    quillo_core::db::Params p;
    if (!manual) {
        // A frame that names no country leaves the stored one: it may come
        // from a catalog, a backfill or the user.
        if (country) note(conn.execute("UPDATE images SET country = ? WHERE id = ?", params(*country, id)));
        if (country_code)
            note(conn.execute("UPDATE images SET country_code = ? WHERE id = ?", params(*country_code, id)));
        if (country || country_code) quillo_core::country_names::normalize_photo(conn, id);
        if (lat && lon)
            note(conn.execute("UPDATE images SET geo_city = NULL WHERE id = ? AND (lat IS NULL OR lon IS NULL OR "
                              "abs(lat - ?) > 0.00001 OR abs(lon - ?) > 0.00001)",
                              params(id, *lat, *lon)));
        if (lat) add_fact(sets, p, "lat = ?", *lat);
        if (lon) add_fact(sets, p, "lon = ?", *lon);
    }
    add_photo_facts(sets, p, rating, color_label, edited, captured_at, gear);
    if (preview_digest) add_fact(sets, p, "preview_digest = ?", *preview_digest);
    if (!sets.empty()) {
        p.push_back(id);
        note(conn.execute(fmt::format("UPDATE images SET {} WHERE id = ?", sets), p));
        forget_geo_verdicts_if_moved(conn, lr_id, before);
    }
    if (first_error) return std::unexpected(*first_error);
    return {};
}

bool overlaps_obstacle(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2) {
    float a = (ax2 - ax1) * (ay2 - ay1);
    float b = (bx2 - bx1) * (by2 - by1);
    float iw = std::max(0.0f, std::min(ax2, bx2) - std::max(ax1, bx1));
    float ih = std::max(0.0f, std::min(ay2, by2) - std::max(ay1, by1));
    float inter = iw * ih;
    float uni = a + b - inter;
    if (uni > 0.0f && inter / uni > 0.5f) return true;
    if (a > 0.0f && inter / a > 0.9f) return true;
    if (b > 0.0f && inter / b > 0.9f) return true;
    return false;
}

std::vector<std::reference_wrapper<const Detection>> fresh_boxes_not_over_preserved(
    Connection& conn, std::int64_t image_id, const std::vector<Detection>& boxes) {
    std::vector<Rect> obstacles;
    auto rows = conn.query(fmt::format("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detections "
                                       "WHERE image_id = ? AND NOT ({}) "
                                       "UNION ALL SELECT r.bbox_x, r.bbox_y, r.bbox_w, r.bbox_h "
                                       "FROM detection_refusals r JOIN images i ON i.lr_id = r.lr_id WHERE i.id = ?",
                                       kReplaceableBox),
                           params(image_id, image_id));
    if (rows) {
        quillo_core::best_effort(rows->for_each([&](const quillo_core::db::Row& r) {
            auto x = r.opt_f64(0), y = r.opt_f64(1), w = r.opt_f64(2), h = r.opt_f64(3);
            if (x && y && w && h) {
                auto fx = static_cast<float>(*x), fy = static_cast<float>(*y);
                obstacles.push_back({fx, fy, fx + static_cast<float>(*w), fy + static_cast<float>(*h)});
            }
            return true;
        }), "persist: existing boxes cut short");
    }
    std::vector<std::reference_wrapper<const Detection>> keep;
    for (const auto& d : boxes) {
        bool covered = false;
        for (const auto& o : obstacles) {
            if (overlaps_obstacle(d.x1, d.y1, d.x2, d.y2, o.x1, o.y1, o.x2, o.y2)) {
                covered = true;
                break;
            }
        }
        if (!covered) keep.push_back(std::cref(d));
    }
    return keep;
}

Result<std::int64_t> reproject_preserved_boxes(Connection& conn, std::string_view lr_id,
                                               const vantor_link::Geometry& old_geometry,
                                               const vantor_link::Geometry& new_geometry) {
    if (old_geometry == new_geometry) return 0;
    struct Moving {
        std::int64_t id;
        vantor_link::Box box;
    };
    std::vector<Moving> moving;
    auto rows = TRY_CTX("read decided boxes",
                        conn.query("SELECT d.id, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h FROM detections d "
                                   "JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? AND "
                                   "(d.state IN ('validated','overridden','rejected') OR COALESCE(d.manual, FALSE))",
                                   params(lr_id)));
    TRY(rows.for_each([&](const quillo_core::db::Row& r) {
        moving.push_back({r.i64(0), {static_cast<float>(r.f64(1)), static_cast<float>(r.f64(2)),
                                     static_cast<float>(r.f64(3)), static_cast<float>(r.f64(4))}});
        return true;
    }));
    for (const auto& m : moving) {
        auto pr = vantor_link::project_box(m.box, old_geometry, new_geometry);
        TRY_CTX("move box", conn.execute("UPDATE detections SET bbox_x = ?, bbox_y = ?, bbox_w = ?, bbox_h = ?, "
                                         "out_of_frame = ? WHERE id = ?",
                                         params(pr.box.x, pr.box.y, pr.box.w, pr.box.h, pr.visible < 0.25f, m.id)));
    }
    if (!moving.empty() && !journal::record_change(conn, lr_id, journal::ChangeKind::detections_changed))
        return quillo_core::fail("journal: moved boxes of {} not recorded", lr_id);
    return static_cast<std::int64_t>(moving.size());
}

}  // namespace quillo_tauri::server
