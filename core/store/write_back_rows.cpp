/*
 * Gathers from `images`, `detections` and `settings` the rows that a metadata write-back works
 * from. Small queries answer one question about one photo, while photo_write_back_rows and its
 * batch form read a photo and its detections through one LEFT JOIN, sharing the column list and
 * the row reader. The joined rows of a photo are folded into one PhotoWriteBackRows: the first
 * creates it, and each row with a detection adds to its list. Sorting comes after the last row is
 * in, and the settings are filled in at the end. Every place label comes from the same SQL
 * expression.
 */
#include "core/store/write_back_rows.h"

#include <algorithm>
#include <tuple>

namespace quillo_core::store {

using db::params;

namespace {

// The place a template calls the photo's location: a coordinate pair or a
// road without a name says nothing a caption should repeat. The names are
// looked up in a list value: DuckDB plans an IN list this long as a join,
// which costs a point read of the photo several times over.
constexpr std::string_view kPlaceExpr =
    "coalesce(CASE WHEN nullif(i.location, '') IS NULL THEN NULL "
    "WHEN regexp_full_match(trim(coalesce(i.location, '')), "
    "'-?[0-9]{1,3}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{1,3}([.][0-9]+)?') "
    "OR list_contains(['unnamed road', 'unnamed rd', 'unnamed', 'route sans nom', "
    "'rue sans nom', 'chemin sans nom', 'calle sin nombre', 'camino sin nombre', 'strada senza nome', "
    "'via senza nome', 'rua sem nome', 'unbenannte straße', 'unbenannte strasse'], "
    "lower(trim(coalesce(i.location, '')))) THEN NULL "
    "ELSE nullif(i.location, '') END, nullif(i.geo_city, ''))";

}  // namespace

Result<std::optional<CaptureFactsRow>> capture_facts_row(db::Connection& conn, std::string_view lr_id) {
    // `kPlaceExpr` names its columns through the alias `i`, so any query that embeds it must give
    // `images` that alias.
    auto row = TRY(conn.query_row("SELECT i.camera_make, i.camera_model, i.lens, i.focal_mm, "
                                  "CAST(i.captured_at AS VARCHAR), " +
                                      std::string(kPlaceExpr) + " FROM images i WHERE i.lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<CaptureFactsRow>();
    CaptureFactsRow r;
    r.camera_make = row->opt_str(0);
    r.camera_model = row->opt_str(1);
    r.lens = row->opt_str(2);
    r.focal_mm = row->opt_f64(3);
    r.captured_at = row->opt_str(4);
    // A location of `48.85, 2.35` or `Unnamed Road` gives way to `geo_city`, and an empty city
    // then leaves no place. The pattern must match the whole text, so a name that merely contains
    // numbers is kept.
    r.place = row->opt_str(5);
    return std::optional<CaptureFactsRow>(std::move(r));
}

Result<std::vector<ValidatedSpeciesRow>> validated_species_rows(db::Connection& conn, std::string_view lr_id) {
    // The NULLIF makes an empty re-ranked list count as absent: with `candidates_geo` at `[]`, the
    // value comes from `candidates`. validated_species_of applies the same conditions in C++, so a
    // change to this WHERE clause or to the form rule belongs in both.
    auto res = TRY(conn.query(
        "SELECT d.validated_species, COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]'), "
        "NULLIF(d.validated_form, '') FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.lr_id = ? AND d.state = 'validated' AND d.validated_species IS NOT NULL "
        "AND d.validated_species <> '' ORDER BY d.id",
        params(lr_id)));
    std::vector<ValidatedSpeciesRow> out;
    for (const auto& r : TRY(res.rows())) out.push_back({r.str(0), r.str(1), r.opt_str(2)});
    return out;
}

Result<bool> image_exists(db::Connection& conn, std::string_view lr_id) {
    // The selected constant carries no meaning; a value comes back only when a row matched.
    auto n = TRY(conn.query_i64("SELECT 1 FROM images WHERE lr_id = ?", params(lr_id)));
    return n.has_value();
}

Result<std::optional<std::string>> frame_basis(db::Connection& conn, std::string_view lr_id) {
    return conn.query_str("SELECT frame_basis FROM images WHERE lr_id = ?", params(lr_id));
}

Result<std::vector<AnalysisDetectionRow>> analysis_detection_rows(db::Connection& conn, std::string_view lr_id) {
    // write_back_columns repeats these fifteen expressions in the same order. A change here has to
    // be made there and in both row readers, or the same detection reads differently by the two
    // roads.
    auto res = TRY(conn.query(
        "SELECT d.id, COALESCE(d.bbox_x,0), COALESCE(d.bbox_y,0), COALESCE(d.bbox_w,0), COALESCE(d.bbox_h,0), "
        "COALESCE(d.state,'to_review'), d.validated_species, "
        "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]'), "
        "(d.candidates_geo IS NOT NULL AND d.candidates_geo <> '[]'), d.rtdetr_confidence, d.focus_score, "
        "d.focus_label, d.aesthetics_score, strftime(d.created_at, '%Y-%m-%dT%H:%M:%S'), d.validated_form "
        "FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? ORDER BY d.id",
        params(lr_id)));
    std::vector<AnalysisDetectionRow> out;
    for (const auto& r : TRY(res.rows())) {
        AnalysisDetectionRow d;
        d.id = r.i64(0);
        d.x = r.f64(1);
        d.y = r.f64(2);
        d.w = r.f64(3);
        d.h = r.f64(4);
        d.state = r.str(5);
        d.validated_species = r.opt_str(6);
        d.candidates = r.str(7);
        // Computed from the same test that picks the candidates, so the flag and the list agree.
        // It is false, not NULL, when `candidates_geo` is NULL.
        d.reranked = r.boolean(8);
        d.confidence = r.opt_f64(9);
        d.focus_score = r.opt_f64(10);
        d.focus_label = r.opt_str(11);
        d.aesthetics = r.opt_f64(12);
        d.created_at = r.opt_str(13);
        d.validated_form = r.opt_str(14);
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

// The photo columns and the detection columns of the write-back read, the
// photo's row once per detection (once alone without any). The detection
// columns are those of analysis_detection_rows.
const std::string& write_back_columns() {
    // Built once, on the first call. Counted from the first column, 0 to 5 are the capture facts,
    // 6 to 11 the location, 12 the frame basis and 13 to 27 the detection; add_write_back_row
    // relies on these positions.
    static const std::string cols =
        "i.camera_make, i.camera_model, i.lens, i.focal_mm, CAST(i.captured_at AS VARCHAR), " +
        std::string(kPlaceExpr) +
        ", i.lat, i.lon, i.location_accuracy_m, COALESCE(i.location_manual, FALSE) AND i.trip_id IS NULL, "
        "i.country, i.country_code, i.frame_basis, "
        "d.id, COALESCE(d.bbox_x,0), COALESCE(d.bbox_y,0), COALESCE(d.bbox_w,0), COALESCE(d.bbox_h,0), "
        "COALESCE(d.state,'to_review'), d.validated_species, "
        "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]'), "
        "(d.candidates_geo IS NOT NULL AND d.candidates_geo <> '[]'), d.rtdetr_confidence, d.focus_score, "
        "d.focus_label, d.aesthetics_score, strftime(d.created_at, '%Y-%m-%dT%H:%M:%S'), d.validated_form";
    return cols;
}

// Adds one result row (its write-back columns from `at` on) to `out`.
void add_write_back_row(const db::Row& r, std::size_t at, std::optional<PhotoWriteBackRows>& out) {
    // The join repeats the photo's columns on each of its rows, so they are taken from the first
    // one only.
    if (!out) {
        PhotoWriteBackRows p;
        p.capture = {r.opt_str(at + 0), r.opt_str(at + 1), r.opt_str(at + 2), r.opt_f64(at + 3), r.opt_str(at + 4),
                     r.opt_str(at + 5)};
        p.location = {r.opt_f64(at + 6),  r.opt_f64(at + 7),  r.opt_i64(at + 8),
                      r.boolean(at + 9), r.opt_str(at + 10), r.opt_str(at + 11)};
        p.frame_basis = r.opt_str(at + 12);
        out = std::move(p);
    }
    // A photo without detections still yields one row, with a NULL detection id. Only the id can
    // tell: the coalesced columns read as 0 and `to_review` there, so without this return the
    // photo would gain a detection that does not exist.
    if (r.is_null(at + 13)) return;
    AnalysisDetectionRow d;
    d.id = r.i64(at + 13);
    d.x = r.f64(at + 14);
    d.y = r.f64(at + 15);
    d.w = r.f64(at + 16);
    d.h = r.f64(at + 17);
    d.state = r.str(at + 18);
    d.validated_species = r.opt_str(at + 19);
    d.candidates = r.str(at + 20);
    d.reranked = r.boolean(at + 21);
    d.confidence = r.opt_f64(at + 22);
    d.focus_score = r.opt_f64(at + 23);
    d.focus_label = r.opt_str(at + 24);
    d.aesthetics = r.opt_f64(at + 25);
    d.created_at = r.opt_str(at + 26);
    d.validated_form = r.opt_str(at + 27);
    out->detections.push_back(std::move(d));
}

// Neither joined query has an ORDER BY, so this is what gives the detections the id order that
// analysis_detection_rows gets from SQL.
void sort_detections(PhotoWriteBackRows& p) {
    std::sort(p.detections.begin(), p.detections.end(),
              [](const AnalysisDetectionRow& a, const AnalysisDetectionRow& b) { return a.id < b.id; });
}

// The two settings every photo's rows carry, in a statement of their own.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> write_back_settings(
    db::Connection& conn, std::string_view alt_languages_key) {
    auto settings = TRY(conn.query("SELECT key, value FROM settings WHERE key = ? OR key = 'name_languages'",
                                   params(alt_languages_key)));
    std::pair<std::optional<std::string>, std::optional<std::string>> out;
    for (const auto& r : TRY(settings.rows())) {
        const std::string key = r.str(0);
        // Two separate tests rather than an else: if the caller's key is itself `name_languages`,
        // the single row fills both values. A setting without a row stays none.
        if (key == alt_languages_key) out.first = r.opt_str(1);
        if (key == "name_languages") out.second = r.opt_str(1);
    }
    return out;
}

}  // namespace

Result<std::optional<PhotoWriteBackRows>> photo_write_back_rows(db::Connection& conn, std::string_view lr_id,
                                                                std::string_view alt_languages_key) {
    // Each join or sort DuckDB runs costs a point read over again, so the
    // settings are not joined in as subqueries and the detections are put
    // in order here.
    auto res = TRY(conn.query("SELECT " + write_back_columns() +
                                  " FROM images i LEFT JOIN detections d ON d.image_id = i.id WHERE i.lr_id = ?",
                              params(lr_id)));
    std::optional<PhotoWriteBackRows> out;
    // The photo's columns start at 0 here; the batch read passes 1, because `lr_id` comes first in
    // its rows.
    for (const auto& r : TRY(res.rows())) add_write_back_row(r, 0, out);
    // The LEFT JOIN returns at least one row for an existing photo, so nothing read means no such
    // photo, and the settings are not queried.
    if (!out) return out;
    sort_detections(*out);
    std::tie(out->alt_languages, out->name_languages) = TRY(write_back_settings(conn, alt_languages_key));
    return out;
}

Result<std::map<std::string, PhotoWriteBackRows, std::less<>>> photo_write_back_rows_of(
    db::Connection& conn, std::span<const std::string> lr_ids, std::string_view alt_languages_key) {
    std::map<std::string, PhotoWriteBackRows, std::less<>> out;
    if (lr_ids.empty()) return out;
    // DuckDB's cost is per statement far more than per row: the photos of
    // a group are read together, by a bound list.
    constexpr std::size_t kChunk = 500;
    std::map<std::string, std::optional<PhotoWriteBackRows>, std::less<>> read;
    for (std::size_t at = 0; at < lr_ids.size(); at += kChunk) {
        // The last chunk is cut to what remains: 1200 ids are read as 500, 500 and 200.
        const auto chunk = lr_ids.subspan(at, std::min(kChunk, lr_ids.size() - at));
        auto res = TRY(conn.query("SELECT i.lr_id, " + write_back_columns() +
                                      " FROM images i LEFT JOIN detections d ON d.image_id = i.id "
                                      "WHERE i.lr_id IN (SELECT unnest(?))",
                                  params(db::TextList{{chunk.begin(), chunk.end()}})));
        // Rows of different photos may come in any order, and the map sorts them by id. The
        // subscript creates an empty optional at a photo's first row and the call fills it at
        // once, so each entry holds a value by the time the loop below dereferences it.
        for (const auto& r : TRY(res.rows())) add_write_back_row(r, 1, read[r.str(0)]);
    }
    if (read.empty()) return out;
    const auto [alt, names] = TRY(write_back_settings(conn, alt_languages_key));
    for (auto& [id, rows] : read) {
        sort_detections(*rows);
        // Copied, not moved, since every photo receives the same two values.
        rows->alt_languages = alt;
        rows->name_languages = names;
        out.emplace(id, std::move(*rows));
    }
    return out;
}

// Gives the detections back in the order they came in, so a list sorted by id matches the order of
// validated_species_rows.
std::vector<ValidatedSpeciesRow> validated_species_of(std::span<const AnalysisDetectionRow> detections) {
    std::vector<ValidatedSpeciesRow> out;
    for (const auto& d : detections) {
        // A NULL state was read as `to_review`, so it fails this test just as it fails the SQL
        // comparison.
        if (d.state != "validated" || !d.validated_species || d.validated_species->empty()) continue;
        std::optional<std::string> form;
        // An empty form becomes none, as the NULLIF does in the query.
        if (d.validated_form && !d.validated_form->empty()) form = d.validated_form;
        out.push_back({*d.validated_species, d.candidates, std::move(form)});
    }
    return out;
}

Result<std::optional<SidecarFactsRow>> sidecar_facts_row(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row(
        "SELECT lr_path, frame_basis, COALESCE(dxo_pending, FALSE) FROM images WHERE lr_id = ?", params(lr_id)));
    // A missing photo gives an empty result, while a photo with a NULL path gives a filled row
    // whose `path` is none.
    if (!row) return std::optional<SidecarFactsRow>();
    return std::optional<SidecarFactsRow>(SidecarFactsRow{row->opt_str(0), row->opt_str(1), row->boolean(2)});
}

// Looks the photo up by `images.id`, the key detections refer to, not by `lr_id`. None covers both
// an unknown photo and one without a usable place.
Result<std::optional<std::string>> place_label(db::Connection& conn, std::int64_t image_id) {
    return conn.query_str("SELECT " + std::string(kPlaceExpr) + " FROM images i WHERE i.id = ?", params(image_id));
}

}  // namespace quillo_core::store
