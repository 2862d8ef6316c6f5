/*
 * Reads photos and their side tables into plain structs for the external API. Fixed column lists
 * are paired with row readers that go by position, so a single photo and a batch are read by the
 * same code. The batch reader loads the photo rows first and then attaches boxes, render stamps
 * and references to the records found. Matching runs in two passes, exact ids and paths before
 * file names, under one shared limit. Nothing here writes to the database.
 */
#include "core/store/photo_docs.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::store {

using db::params;

namespace {

// The order is a contract with image_row, which reads these columns as 0 to 18; a column added in
// the middle shifts all that follow. The query must name images `i` and catalogs `c`. The kind
// stays null when the join finds no source, unlike in kMatchColumns.
constexpr std::string_view kImageColumns =
    "i.lr_id, i.catalog, c.kind, COALESCE(i.rev, 0), i.lr_path, strftime(i.captured_at, '%Y-%m-%dT%H:%M:%S'), "
    "strftime(COALESCE(i.analyzed_at, (SELECT max(d.created_at) FROM detections d WHERE d.image_id = i.id)), "
    "'%Y-%m-%dT%H:%M:%S'), i.lat, i.lon, COALESCE(i.location_manual, FALSE), i.location_accuracy_m, i.country, "
    "i.country_code, i.location, i.frame_basis, i.frame_edited, i.frame_w, i.frame_h, i.frame_geometry";

// Decided, drawn by hand, or a box the detector kept that says something
// about a species (or was held back as an insect). A rejected box is listed
// so that a mirror learns of the rejection.
constexpr std::string_view kVisibleDetection =
    "((d.state IN ('validated', 'overridden', 'rejected') OR COALESCE(d.manual, FALSE)) "
    "OR ((d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
    "AND ((((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) "
    "OR d.validated_species IS NOT NULL OR d.state IN ('validated', 'overridden')) "
    "AND COALESCE(d.state, '') <> 'rejected') "
    "OR COALESCE(d.insect_gated, FALSE))))";

// Ends in WHERE, so the caller appends a condition straight away. match_row reads the columns by
// position, 0 to 11. The left join keeps photos whose source row is gone, and these get the kind
// "lightroom".
constexpr std::string_view kMatchColumns =
    "SELECT i.lr_id, COALESCE(c.kind, 'lightroom'), c.path, i.lr_path, i.file_size, i.file_mtime, "
    "strftime(i.captured_at, '%Y-%m-%dT%H:%M:%S'), i.master_w, i.master_h, COALESCE(i.rev, 0), "
    "strftime(COALESCE(i.analyzed_at, (SELECT max(d.created_at) FROM detections d WHERE d.image_id = i.id)), "
    "'%Y-%m-%dT%H:%M:%S'), i.catalog FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE ";

MatchRow match_row(const db::Row& r) {
    MatchRow m;
    m.known.lr_id = r.str(0);
    m.known.kind = r.str(1);
    m.known.catalog_path = r.opt_str(2);
    m.known.lr_path = r.opt_str(3);
    m.known.file_size = r.opt_i64(4);
    m.known.file_mtime = r.opt_i64(5);
    m.known.captured_at = r.opt_str(6);
    m.known.master_w = r.opt_i64(7);
    m.known.master_h = r.opt_i64(8);
    // For a folder source the catalog's path is also the root folder; for other kinds folder_root
    // is not set here.
    if (m.known.kind == "folder") m.known.folder_root = m.known.catalog_path;
    m.rev = r.i64(9);
    m.analyzed_at = r.opt_str(10);
    m.catalog = r.opt_str(11);
    return m;
}

// `text` as a LIKE pattern of itself under ESCAPE '\'.
std::string like_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the escape, `_` would match any character: IMG_1 would also find IMGA1. It
        // becomes IMG\_1, and the query must then name the backslash as its ESCAPE character.
        if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// `sql` must take the photo id as its one parameter and give two text columns. Pairs keep the
// order of the query, and a failure while reading the rows is returned as an error, not as a short
// list.
Result<std::vector<std::pair<std::string, std::string>>> text_pairs(db::Connection& conn, std::string_view sql,
                                                                    std::string_view lr_id) {
    auto rows = TRY(conn.query(sql, params(lr_id)));
    std::vector<std::pair<std::string, std::string>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.emplace_back(r.str(0), r.str(1));
        return true;
    }));
    return out;
}

}  // namespace

// Revision and the manual flag are read as plain values because the query replaces their nulls;
// the other columns that may be null go through the optional readers.
ImageRow image_row(const db::Row& r) {
    ImageRow out;
    out.lr_id = r.str(0);
    out.catalog = r.opt_str(1);
    out.catalog_kind = r.opt_str(2);
    out.rev = r.i64(3);
    out.path = r.opt_str(4);
    out.captured_at = r.opt_str(5);
    out.analyzed_at = r.opt_str(6);
    out.lat = r.opt_f64(7);
    out.lon = r.opt_f64(8);
    out.location_manual = r.boolean(9);
    out.location_accuracy_m = r.opt_i64(10);
    out.country = r.opt_str(11);
    out.country_code = r.opt_str(12);
    out.location = r.opt_str(13);
    out.frame_basis = r.opt_str(14);
    out.frame_edited = r.opt_bool(15);
    out.frame_w = r.opt_i64(16);
    out.frame_h = r.opt_i64(17);
    out.frame_geometry = r.opt_str(18);
    return out;
}

Result<std::optional<ImageRow>> read_image_row(db::Connection& conn, std::string_view lr_id) {
    // Built once and kept, since nothing in the text depends on the call; the id is bound.
    static const std::string sql = fmt::format(
        "SELECT {} FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?", kImageColumns);
    auto row = TRY_CTX("read the photo", conn.query_row(sql, params(lr_id)));
    if (!row) return std::optional<ImageRow>();
    return std::optional<ImageRow>(image_row(*row));
}

namespace {

// The visible boxes of the photos `where` selects, by ascending id; the
// photo's id leads each row.
std::string detections_sql(std::string_view where) {
    // `where` comes before the visibility test, so its parameters are bound first and the minimum
    // confidence last. An empty re-ranked list "[]" counts as none: the classifier's candidates
    // are then given and the ranked flag is false. With a minimum of 0.5, an undecided,
    // detector-made box at 0.4 is left out even with candidates, while a rejected one at 0.4 is
    // listed.
    return fmt::format(
        "SELECT i.lr_id, d.id, COALESCE(d.bbox_x,0), COALESCE(d.bbox_y,0), COALESCE(d.bbox_w,0), "
        "COALESCE(d.bbox_h,0), COALESCE(d.state,'to_review'), d.validated_species, "
        "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]'), "
        "(d.candidates_geo IS NOT NULL AND d.candidates_geo <> '[]'), d.rtdetr_confidence, d.focus_score, "
        "d.focus_label, d.aesthetics_score, COALESCE(d.manual, FALSE), strftime(d.created_at, '%Y-%m-%dT%H:%M:%S') "
        "FROM detections d JOIN images i ON i.id = d.image_id WHERE {} AND {} ORDER BY d.id",
        where, kVisibleDetection);
}

// Column 0 is the photo's id, which only the batch reader uses, so the box starts at column 1.
DetRow det_row(const db::Row& r) {
    DetRow d;
    d.id = r.i64(1);
    d.x = static_cast<float>(r.f64(2));
    d.y = static_cast<float>(r.f64(3));
    d.w = static_cast<float>(r.f64(4));
    d.h = static_cast<float>(r.f64(5));
    d.state = r.str(6, "to_review");
    d.validated_species = r.opt_str(7);
    d.candidates = r.str(8, "[]");
    d.geo_ranked = r.boolean(9);
    d.detection_confidence = r.opt_f64(10);
    d.focus_score = r.opt_f64(11);
    d.focus_label = r.opt_str(12);
    d.aesthetics = r.opt_f64(13);
    d.manual = r.boolean(14);
    d.created = r.opt_str(15);
    return d;
}

}  // namespace

// The parameters follow the placeholders: the id for the condition given here, then the confidence
// for the visibility test.
Result<std::vector<DetRow>> visible_detections(db::Connection& conn, std::string_view lr_id, float min_confidence) {
    static const std::string sql = detections_sql("i.lr_id = ?");
    auto rows = TRY_CTX("read the photo's boxes",
                        conn.query(sql, params(lr_id, static_cast<double>(min_confidence))));
    std::vector<DetRow> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back(det_row(r));
        return true;
    }));
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> render_sig_rows(db::Connection& conn, std::string_view lr_id) {
    return text_pairs(conn, "SELECT kind, sig FROM image_render_sigs WHERE lr_id = ? ORDER BY rowid", lr_id);
}

Result<std::vector<std::pair<std::string, std::string>>> external_ref_rows(db::Connection& conn,
                                                                         std::string_view lr_id) {
    return text_pairs(conn, "SELECT app, ref FROM external_refs WHERE lr_id = ? ORDER BY rowid", lr_id);
}

Result<std::unordered_map<std::string, PhotoRecord>> read_photo_records(db::Connection& conn,
                                                                        std::span<const std::string> lr_ids,
                                                                        float min_confidence) {
    std::unordered_map<std::string, PhotoRecord> out;
    // No ids means no query at all.
    if (lr_ids.empty()) return out;
    const db::TextList ids{std::vector<std::string>(lr_ids.begin(), lr_ids.end())};
    {
        // Of two rows under one id the first stored speaks, as a lookup
        // of that id alone finds it.
        static const std::string sql = fmt::format(
            "SELECT {} FROM images i LEFT JOIN catalogs c ON c.name = i.catalog "
            "WHERE i.lr_id IN (SELECT unnest(?)) ORDER BY i.rowid",
            kImageColumns);
        auto rows = TRY_CTX("read the photos", conn.query(sql, db::Params{ids}));
        TRY(rows.for_each([&](const db::Row& r) {
            ImageRow row = image_row(r);
            // Returning true goes on to the next row, so a later row under the same id is passed
            // over and the one with the lowest rowid stays.
            if (out.contains(row.lr_id)) return true;
            PhotoRecord rec;
            rec.row = std::move(row);
            // The key is copied out before the record is moved, because the record owns the string
            // it is taken from.
            std::string id = rec.row.lr_id;
            out.emplace(std::move(id), std::move(rec));
            return true;
        }));
    }
    // The side tables are attached only to records already in the map, so without photos there is
    // nothing left to read.
    if (out.empty()) return out;
    // A half-read table is dropped whole: a part of a photo's boxes would
    // misstate its counts.
    auto side = [&](std::string_view what, const std::string& sql, db::Params p, auto member, auto&& take) {
        // Runs one side query whose first column must be the photo id, and hands each row to
        // `take` for the record it belongs to. Success returns at once. If the query or the
        // reading of its rows fails, the loop below empties that member in every record, including
        // those already filled, and notes the table's name in each, so that an empty list can be
        // told from a failed read.
        auto rows = conn.query(sql, std::move(p));
        if (rows && rows->for_each([&](const db::Row& r) {
                if (auto it = out.find(r.str(0)); it != out.end()) take(it->second, r);
                return true;
            }))
            return;
        for (auto& [_, rec] : out) {
            (rec.*member).clear();
            rec.failed_reads.emplace_back(what);
        }
    };
    // The same text as for a single photo but for the condition, so both apply one visibility
    // rule. The id list takes the first placeholder and the confidence the second.
    static const std::string det_sql = detections_sql("i.lr_id IN (SELECT unnest(?))");
    side("boxes", det_sql, db::Params{ids, static_cast<double>(min_confidence)}, &PhotoRecord::detections,
         [](PhotoRecord& rec, const db::Row& r) { rec.detections.push_back(det_row(r)); });
    side("render stamps",
         "SELECT lr_id, kind, sig FROM image_render_sigs WHERE lr_id IN (SELECT unnest(?)) ORDER BY rowid",
         db::Params{ids}, &PhotoRecord::sigs, [](PhotoRecord& rec, const db::Row& r) { rec.sigs.emplace_back(r.str(1), r.str(2)); });
    side("references",
         "SELECT lr_id, app, ref FROM external_refs WHERE lr_id IN (SELECT unnest(?)) ORDER BY rowid",
         db::Params{ids}, &PhotoRecord::refs, [](PhotoRecord& rec, const db::Row& r) { rec.refs.emplace_back(r.str(1), r.str(2)); });
    return out;
}

Result<std::optional<std::string>> external_ref_of(db::Connection& conn, std::string_view lr_id,
                                                   std::string_view app) {
    return conn.query_str("SELECT ref FROM external_refs WHERE lr_id = ? AND app = ? LIMIT 1", params(lr_id, app));
}

// Pages by key and not by offset: the caller passes the last id it got as the next cursor. With
// ids 5, 9 and 12 and a limit of 2, cursor 0 gives 5 and 9, and cursor 9 gives 12. Rows removed
// between two calls do not shift the later pages. A null revision counts as 0, so such a photo is
// not listed even for `rev_after` 0.
Result<std::vector<PagedPhoto>> catalog_page(db::Connection& conn, std::string_view catalog, std::int64_t rev_after,
                                             std::int64_t cursor, std::int64_t limit) {
    auto rows = TRY_CTX("list the source's photos",
                        conn.query("SELECT id, lr_id FROM images WHERE catalog = ? AND COALESCE(rev, 0) > ? "
                                   "AND id > ? ORDER BY id LIMIT ?",
                                   params(catalog, rev_after, cursor, limit)));
    std::vector<PagedPhoto> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.i64(0), r.str(1)});
        return true;
    }));
    return out;
}

Result<std::vector<MatchRow>> match_rows(db::Connection& conn, const MatchSearch& search, std::int64_t limit) {
    std::vector<MatchRow> out;
    if (search.empty() || limit <= 0) return out;
    // Both passes append to the same list, which keeps the exact matches in front.
    auto collect = [&](db::QueryResult rows) -> Result<> {
        return rows.for_each([&](const db::Row& r) {
            out.push_back(match_row(r));
            return true;
        });
    };
    // The photos named exactly come first: a camera's recurring file names
    // may match far more photos than the limit holds.
    if (!search.ids.empty() || !search.paths.empty()) {
        std::string where;
        db::Params p;
        if (!search.ids.empty()) {
            where = "i.lr_id IN (SELECT unnest(?))";
            p.push_back(db::TextList{search.ids});
        }
        // Ids and paths are joined with OR in one query, so a photo that matches by both comes
        // back once. Each list is bound as it is added to the text, which keeps parameters and
        // placeholders in step; the limit comes last.
        if (!search.paths.empty()) {
            if (!where.empty()) where += " OR ";
            where += "i.lr_path IN (SELECT unnest(?))";
            p.push_back(db::TextList{search.paths});
        }
        p.push_back(limit);
        TRY(collect(TRY_CTX("find the named photos",
                            conn.query(fmt::format("{}{} ORDER BY i.id LIMIT ?", kMatchColumns, where), p))));
    }
    // The name search gets what the exact matches left over: with a limit of 50 and 3 photos
    // found, at most 47 more.
    const auto left = limit - static_cast<std::int64_t>(out.size());
    if (search.names.empty() || left <= 0) return out;
    std::string where = "(";
    db::Params p;
    for (const auto& name : search.names) {
        // Parameters are already bound for each name but the first, so this puts OR between the
        // names.
        if (p.size()) where += " OR ";
        where += "lower(i.lr_path) LIKE ? ESCAPE '\\' OR lower(i.lr_path) LIKE ? ESCAPE '\\'";
        // Lowered first and escaped after, to be compared with the path lowered by the query.
        const std::string literal = like_literal(taxonomy::unicode_lower(name));
        // The separator in front ties the name to the whole last component: 1.jpg finds /a/1.jpg
        // but not /a/11.jpg. The second pattern does the same for paths with backslashes; its four
        // in the source are two in the pattern, which under ESCAPE stand for one.
        p.push_back("%/" + literal);
        p.push_back("%\\\\" + literal);
    }
    where += ")";
    if (!out.empty()) {
        std::vector<std::string> found;
        // Photos from the first pass are excluded in the query itself, so they do not use up the
        // remaining limit. The parentheses around the name patterns make this exclusion apply to
        // all of them.
        for (const auto& m : out) found.push_back(m.known.lr_id);
        where += " AND i.lr_id NOT IN (SELECT unnest(?))";
        p.push_back(db::TextList{std::move(found)});
    }
    p.push_back(left);
    TRY(collect(TRY_CTX("find the photos by name",
                        conn.query(fmt::format("{}({}) ORDER BY i.id LIMIT ?", kMatchColumns, where), p))));
    return out;
}

// An unknown photo gives none, while a photo whose source row is gone still gives an answer, with
// the kind "lightroom" and neither path nor links.
Result<std::optional<PhotoSourceFacts>> photo_source_facts(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(c.kind, 'lightroom'), c.path, c.links FROM images i "
                                  "LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<PhotoSourceFacts>();
    return std::optional<PhotoSourceFacts>(PhotoSourceFacts{row->str(0), row->opt_str(1), row->opt_str(2)});
}

}  // namespace quillo_core::store
