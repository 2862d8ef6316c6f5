#include "app/analysis/persist.h"

#include "core/review/box_geometry.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "app/places/geo_prior_pass.h"
#include "app/runtime/journal.h"
#include "app/places/photo_places.h"
#include "core/places/country_names.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/places/country_index.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/sources/capture_time.h"
#include "core/sources/scan_log.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::Result;
using quillo_core::db::Connection;
using quillo_core::db::params;
using quillo_core::inference::Detection;
namespace store = quillo_core::store;
namespace vantor_link = quillo_core::vantor_link;

namespace {

// A gear text in its canonical form, when present.
std::optional<std::string> gear_text(std::string_view column, const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto canonical = quillo_core::image_source::canonical_exposure_text(column, *value);
    return canonical ? *canonical : *value;
}

// The capture time a source gave, in the form the database reads. A text
// of no known form is no time, so the photo is still stored; the line says
// what was dropped.
std::optional<std::string> stored_capture_time(std::string_view lr_id, const std::optional<std::string>& text) {
    if (!text || quillo_core::taxonomy::trim_unicode(*text).empty()) return std::nullopt;
    auto parsed = quillo_core::sources::parse_capture_time(*text);
    if (!parsed)
        quillo_core::applog::durable(fmt::format("[analysis] capture time of {} not read: {}",
                                                 quillo_core::debug_quoted(lr_id), quillo_core::debug_quoted(*text)));
    return parsed;
}

// The facts a frame carries, each stored only when present: rating, colour
// label, edited flag, capture time, then the gear in its canonical texts.
void add_photo_facts(store::ImageFacts& f, std::string_view lr_id, const std::optional<std::int32_t>& rating,
                     const std::optional<std::string>& color_label, const std::optional<bool>& edited,
                     const std::optional<std::string>& captured_at, const Gear& gear) {
    f.rating = rating;
    f.color_label = color_label;
    f.edited = edited;
    f.captured_at = stored_capture_time(lr_id, captured_at);
    f.camera_make = gear_text("camera_make", gear.camera_make);
    f.camera_model = gear_text("camera_model", gear.camera_model);
    f.camera_serial = gear_text("camera_serial", gear.camera_serial);
    f.lens = gear_text("lens", gear.lens);
    f.iso = gear_text("iso", gear.iso);
    f.aperture = gear_text("aperture", gear.aperture);
    f.shutter_speed = gear_text("shutter_speed", gear.shutter_speed);
    f.focal_mm = gear.focal_mm;
}

struct Rect {
    float x1, y1, x2, y2;
};

// The rectangle of columns `first` to `first + 3` (x, y, w, h) of a row;
// none when one is NULL.
std::optional<Rect> rect_at(const quillo_core::db::Row& r, std::size_t first) {
    auto x = r.opt_f64(first), y = r.opt_f64(first + 1), w = r.opt_f64(first + 2), h = r.opt_f64(first + 3);
    if (!x || !y || !w || !h) return std::nullopt;
    auto fx = static_cast<float>(*x), fy = static_cast<float>(*y);
    return Rect{fx, fy, fx + static_cast<float>(*w), fy + static_cast<float>(*h)};
}

// The boxes that overlap none of `obstacles`.
std::vector<std::reference_wrapper<const Detection>> boxes_clear_of_rects(const std::vector<Rect>& obstacles,
                                                                          const std::vector<Detection>& boxes) {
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

// The rows of the kept boxes, each with its quality score and, when the
// boxes came named, its naming; a box named as rejected is left out.
// `positions` receives each row's box position.
std::vector<store::NewDetection> box_rows(const std::vector<std::reference_wrapper<const Detection>>& keep,
                                          const std::vector<Detection>& boxes, const BoxScoreList& scores,
                                          std::span<const std::optional<store::BoxNaming>> namings = {},
                                          std::vector<std::size_t>* positions = nullptr) {
    std::vector<store::NewDetection> rows;
    rows.reserve(keep.size());
    for (const Detection& d : keep) {
        // Scores follow the caller's box order, not the kept subset's.
        auto index = static_cast<std::size_t>(&d - boxes.data());
        if (!namings.empty() && (index >= namings.size() || !namings[index])) continue;
        const auto* score = index < scores.size() && scores[index] ? &*scores[index] : nullptr;
        store::NewDetection row{
            .bbox_x = static_cast<double>(d.x1),
            .bbox_y = static_cast<double>(d.y1),
            .bbox_w = static_cast<double>(d.x2 - d.x1),
            .bbox_h = static_cast<double>(d.y2 - d.y1),
            .animal_class = d.className,
            .focus_label = score ? score->focus_label : std::string("unknown"),
            .rtdetr_confidence = static_cast<double>(d.confidence),
        };
        if (score) {
            row.aesthetics_score = static_cast<double>(score->score);
            row.focus_score = static_cast<double>(score->focus_score);
        }
        if (!namings.empty()) row.naming = namings[index];
        if (positions) positions->push_back(index);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The country a frame names, in its canonical name and code when known.
std::pair<std::optional<std::string>, std::optional<std::string>> canonical_country(
    const std::optional<std::string>& country, const std::optional<std::string>& country_code) {
    std::optional<std::string> name = country, code = country_code;
    if (country) {
        std::optional<std::string_view> code_arg;
        if (country_code) code_arg = *country_code;
        if (auto canon = quillo_core::country_names::canonical(*country, code_arg)) {
            name = canon->name;
            code = canon->code;
        }
    }
    return {std::move(name), std::move(code)};
}

}  // namespace

Result<bool> release_trip_for_gps(Connection& conn, std::int64_t image_id, std::optional<float> lat,
                                  std::optional<float> lon) {
    auto point = quillo_core::geo::mappable_pair(lat, lon);
    if (!point) return false;
    auto changed = TRY_CTX("release trip placement",
                           store::release_trip_placement(conn, image_id, point->first, point->second));
    if (changed == 0) return false;
    TRY_CTX("clear verdicts after trip release", store::clear_geo_verdicts(conn, image_id));
    return true;
}

Result<> persist_identify_txn_scored(Connection& conn, journal::Signal& journal_writes, std::int64_t session_id,
                                     std::string_view catalog, std::string_view lr_id, std::optional<float> lat,
                                     std::optional<float> lon, std::optional<std::string> country,
                                     std::optional<std::string> country_code, std::optional<std::int32_t> rating,
                                     std::optional<std::string> color_label,
                                     std::optional<bool> edited, std::optional<std::string> lr_path,
                                     std::optional<std::string> captured_at, const Gear& gear,
                                     const std::vector<Detection>& boxes,
                                     std::optional<std::string> thumbnail_path,
                                     const BoxScoreList& scores) {
    // 1. The stored photo. A failed lookup would abort the transaction, so
    // it is an error rather than "no row".
    auto row = TRY_CTX("look up photo", store::find_stored_image(conn, lr_id));
    bool fresh = !row;
    store::StoredImage photo;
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
        photo = *row;
        // 3.1 Usable coordinates take a photo off its trip placement.
        if (photo.on_trip && TRY(release_trip_for_gps(conn, photo.id, lat, lon))) photo.location_manual = false;
        // 3.2 Paths are filled, never replaced.
        write_thumbnail = photo.thumbnail_missing && thumbnail_path;
        write_path = photo.path_missing && lr_path && !lr_path->empty();
        // 3.3 A place set by hand keeps its country; the name is only tidied.
        if (photo.location_manual) {
            quillo_core::country_names::normalize_photo(conn, photo.id);
            skip_country = true;
        }
    }

    // 4. Country. A frame without a country leaves the stored one alone: it
    // may come from a catalog, a backfill or the user.
    if (!skip_country && (country || country_code)) {
        auto [name, code] = canonical_country(country, country_code);
        TRY_CTX("store country", store::set_country_unless_manual(conn, photo.id, name, code));
    }

    // 5. Photo facts.
    store::ImageFacts facts;
    add_photo_facts(facts, lr_id, rating, color_label, edited, captured_at, gear);
    facts.analyzed_now = true;
    if (write_thumbnail) facts.thumbnail_path = *thumbnail_path;
    if (write_path) facts.lr_path = *lr_path;
    TRY_CTX("store photo facts", store::update_image_facts(conn, photo.id, facts));

    // 6-7. The fresh boxes, then the undecided boxes they replace.
    auto keep = fresh_boxes_not_over_preserved(conn, photo.id, boxes);
    TRY_CTX("remove undecided boxes", store::delete_replaceable_detections(conn, photo.id));

    // 8. Every fresh box.
    const auto rows = box_rows(keep, boxes, scores);
    TRY_CTX("insert boxes", store::insert_detections(conn, photo.id, session_id, rows));

    // 9. The change journal, also when no box was inserted.
    if (journal::record_changes_for_images(conn, journal_writes, {photo.id}, journal::ChangeKind::analysis_done) != 1)
        return quillo_core::fail("journal: analysis of {} not recorded", lr_id);
    return {};
}

namespace {

// A new photo's row, whole: place, facts, file facts and its first revision.
store::NewImage new_image_row(const NewPhoto& photo) {
    auto [name, code] = canonical_country(photo.country, photo.country_code);
    // A code that is missing or blank gives way, as a place read from the
    // photo would fill it in afterwards.
    if (photo.country_code_if_missing &&
        (!code || code->find_first_not_of(' ') == std::string::npos))
        code = photo.country_code_if_missing;
    store::NewImage row{.session_id = photo.session_id,
                        .lr_id = photo.lr_id,
                        .catalog = photo.catalog,
                        .country = std::move(name),
                        .country_code = std::move(code),
                        .location = photo.location,
                        .file = photo.file,
                        .rev = photo.rev,
                        .frame = photo.frame,
                        .plugin = photo.plugin};
    add_photo_facts(row.facts, photo.lr_id, photo.rating, photo.color_label, photo.edited, photo.captured_at,
                    photo.gear);
    row.facts.lat = photo.lat;
    row.facts.lon = photo.lon;
    row.facts.analyzed_now = true;
    row.facts.thumbnail_path = photo.thumbnail_path;
    row.facts.lr_path = photo.lr_path;
    row.facts.preview_digest = photo.preview_digest;
    return row;
}

}  // namespace

Result<StoredNewPhoto> persist_new_photo(Connection& conn, journal::Signal& journal_writes, const NewPhoto& photo,
                                         const std::vector<Detection>& boxes, const BoxScoreList& scores,
                                         std::span<const std::optional<store::BoxNaming>> namings) {
    // 1. The row, whole.
    StoredNewPhoto stored{.id = TRY(store::insert_analysed_image(conn, new_image_row(photo))), .box_ids = {}};

    // 2. The boxes, less those over a zone refused on this identifier. A new
    // row has no box of its own yet, so only the refused zones are read (not
    // the boxes table, which a large library makes slow to search). Named
    // boxes take their ids beforehand, so what refers to them can follow.
    auto keep = fresh_boxes_not_over_refused(conn, photo.lr_id, boxes);
    std::vector<std::size_t> positions;
    const auto rows = box_rows(keep, boxes, scores, namings, &positions);
    std::vector<std::int64_t> ids;
    if (!namings.empty()) {
        ids = TRY_CTX("insert boxes", store::next_detection_ids(conn, rows.size()));
        stored.box_ids.assign(boxes.size(), std::nullopt);
        for (std::size_t i = 0; i < positions.size(); ++i) stored.box_ids[positions[i]] = ids[i];
    }
    TRY_CTX("insert boxes", store::insert_detections(conn, stored.id, photo.session_id, rows, ids));

    // 3. The journal, at the revision the row was created with.
    std::optional<std::string> catalog;
    if (!photo.catalog.empty()) catalog = std::string(photo.catalog);
    if (!journal::insert(conn, journal_writes, std::string(photo.lr_id), catalog, journal::ChangeKind::analysis_done,
                         1))
        return quillo_core::fail("journal: analysis of {} not recorded", photo.lr_id);
    return stored;
}

Result<std::vector<StoredNewPhoto>> persist_new_photos(Connection& conn, journal::Signal& journal_writes,
                                                      std::span<const NewPhotoWrite> photos) {
    std::vector<StoredNewPhoto> stored(photos.size());
    if (photos.empty()) return stored;
    // 1. The rows.
    std::vector<store::NewImage> rows;
    rows.reserve(photos.size());
    for (const auto& p : photos) rows.push_back(new_image_row(*p.photo));
    const auto ids = TRY(store::insert_analysed_images(conn, rows));

    // 2. The boxes clear of the zones refused on each identifier.
    std::vector<std::string> lr_ids;
    for (const auto& p : photos) lr_ids.emplace_back(p.photo->lr_id);
    std::unordered_map<std::string, std::vector<Rect>> refused;
    {
        auto zones = TRY_CTX("read refused zones",
                             conn.query("SELECT lr_id, bbox_x, bbox_y, bbox_w, bbox_h FROM detection_refusals "
                                        "WHERE lr_id IN (SELECT unnest(?))",
                                        params(quillo_core::db::TextList{lr_ids})));
        TRY_CTX("read refused zones", zones.for_each([&](const quillo_core::db::Row& r) {
            if (auto zone = rect_at(r, 1)) refused[r.str(0)].push_back(*zone);
            return true;
        }));
    }
    std::vector<std::vector<store::NewDetection>> box_rows_of(photos.size());
    std::vector<std::vector<std::size_t>> positions(photos.size());
    std::size_t named_rows = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        static const std::vector<Rect> kNone;
        auto zones = refused.find(lr_ids[i]);
        const auto keep = boxes_clear_of_rects(zones == refused.end() ? kNone : zones->second, *photos[i].boxes);
        box_rows_of[i] = box_rows(keep, *photos[i].boxes, *photos[i].scores, photos[i].namings, &positions[i]);
        if (!photos[i].namings.empty()) named_rows += box_rows_of[i].size();
    }

    // 3. Named boxes take their ids beforehand, so what refers to them can
    // follow.
    const auto drawn = TRY_CTX("insert boxes", store::next_detection_ids(conn, named_rows));
    std::vector<std::span<const std::int64_t>> box_ids(photos.size());
    std::vector<store::PhotoBoxes> boxes;
    std::size_t next = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        stored[i].id = ids[i];
        if (!photos[i].namings.empty()) {
            box_ids[i] = std::span(drawn).subspan(next, box_rows_of[i].size());
            next += box_rows_of[i].size();
            stored[i].box_ids.assign(photos[i].boxes->size(), std::nullopt);
            for (std::size_t k = 0; k < positions[i].size(); ++k) stored[i].box_ids[positions[i][k]] = box_ids[i][k];
        }
        boxes.push_back({ids[i], photos[i].photo->session_id, box_rows_of[i], box_ids[i]});
    }
    TRY_CTX("insert boxes", store::insert_photos_detections(conn, boxes));

    // 4. The journal, at the revision the rows were created with.
    std::vector<journal::NewChange> changes;
    for (const auto& p : photos) {
        std::optional<std::string> catalog;
        if (!p.photo->catalog.empty()) catalog = std::string(p.photo->catalog);
        changes.push_back({std::string(p.photo->lr_id), std::move(catalog), journal::ChangeKind::analysis_done, 1});
    }
    if (!journal::insert_rows(conn, journal_writes, changes))
        return quillo_core::fail("journal: analysis of {} photos not recorded", photos.size());
    return stored;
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
    auto row = store::find_image_placement(conn, lr_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const std::int64_t id = (*row)->id;
    bool manual = (*row)->location_manual;
    if (auto released = release_trip_for_gps(conn, id, lat, lon); !released) note(released);
    else if (*released) manual = false;

    store::ImageFacts facts;
    if (!manual) {
        // A frame that names no country leaves the stored one: it may come
        // from a catalog, a backfill or the user.
        if (country) note(store::set_country_name(conn, id, *country));
        if (country_code) note(store::set_country_code(conn, id, *country_code));
        if (country || country_code) quillo_core::country_names::normalize_photo(conn, id);
        if (lat && lon) note(store::clear_geo_city_if_moved(conn, id, *lat, *lon));
        facts.lat = lat;
        facts.lon = lon;
    }
    add_photo_facts(facts, lr_id, rating, color_label, edited, captured_at, gear);
    facts.preview_digest = preview_digest;
    if (!facts.empty()) {
        note(store::update_image_facts(conn, id, facts));
        forget_geo_verdicts_if_moved(conn, lr_id, before);
    }
    if (first_error) return std::unexpected(*first_error);
    return {};
}

bool overlaps_obstacle(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2) {
    return quillo_core::review::corners_overlap(ax1, ay1, ax2, ay2, bx1, by1, bx2, by2);
}

namespace {

// The boxes that overlap none of the obstacles `rows` gives (corners as
// x, y, w, h); an unreadable list counts as none.
std::vector<std::reference_wrapper<const Detection>> boxes_clear_of(Result<quillo_core::db::QueryResult> rows,
                                                                    const std::vector<Detection>& boxes) {
    std::vector<Rect> obstacles;
    if (rows) {
        quillo_core::best_effort(rows->for_each([&](const quillo_core::db::Row& r) {
            if (auto obstacle = rect_at(r, 0)) obstacles.push_back(*obstacle);
            return true;
        }), "persist: existing boxes cut short");
    }
    return boxes_clear_of_rects(obstacles, boxes);
}

}  // namespace

std::vector<std::reference_wrapper<const Detection>> fresh_boxes_not_over_preserved(
    Connection& conn, std::int64_t image_id, const std::vector<Detection>& boxes) {
    return boxes_clear_of(
        conn.query(fmt::format("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detections "
                               "WHERE image_id = ? AND NOT ({}) "
                               "UNION ALL SELECT r.bbox_x, r.bbox_y, r.bbox_w, r.bbox_h "
                               "FROM detection_refusals r JOIN images i ON i.lr_id = r.lr_id WHERE i.id = ?",
                               store::kReplaceableBox),
                   params(image_id, image_id)),
        boxes);
}

std::vector<std::reference_wrapper<const Detection>> fresh_boxes_not_over_refused(
    Connection& conn, std::string_view lr_id, const std::vector<Detection>& boxes) {
    return boxes_clear_of(
        conn.query("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detection_refusals WHERE lr_id = ?", params(lr_id)),
        boxes);
}

Result<std::int64_t> reproject_preserved_boxes(Connection& conn, journal::Signal& journal_writes,
                                               std::string_view lr_id, const vantor_link::Geometry& old_geometry,
                                               const vantor_link::Geometry& new_geometry) {
    if (old_geometry == new_geometry) return 0;
    struct Moving {
        std::int64_t id;
        vantor_link::Box box;
    };
    std::vector<Moving> moving;
    const auto decided = TRY_CTX("read decided boxes", store::decided_boxes(conn, lr_id));
    for (const auto& b : decided)
        moving.push_back({b.id, {static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.w),
                                 static_cast<float>(b.h)}});
    for (const auto& m : moving) {
        auto pr = vantor_link::project_box(m.box, old_geometry, new_geometry);
        TRY_CTX("move box", store::move_detection_box(conn, m.id, pr.box.x, pr.box.y, pr.box.w, pr.box.h,
                                                      pr.visible < 0.25f));
    }
    if (!moving.empty() &&
        !journal::record_change(conn, journal_writes, lr_id, journal::ChangeKind::detections_changed))
        return quillo_core::fail("journal: moved boxes of {} not recorded", lr_id);
    return static_cast<std::int64_t>(moving.size());
}

}  // namespace quillo_tauri::server
