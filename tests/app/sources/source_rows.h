// A source's rows in every table keyed by a source, and the counting of
// them, for the tests of removing a source.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/images/thumb_cache.h"
#include "tests/app/analysis/ingest_support.h"

namespace quillo_test::source_rows {

namespace fs = std::filesystem;

// Tables keyed by a source, and the SQL counting one source's rows in each.
struct Keyed {
    const char* table;
    // All but one statement take the source once; the one for lr_collection_members takes it
    // twice, and keyed() binds to match.
    const char* count;  // "?" is the source
};
// Tables without a catalog column are reached another way: detections through their image rows,
// file_sync_pending through the "source:" prefix of lr_id. Collection members match through the
// collection row or the built id, so members left behind after their collection is deleted still
// count.
const Keyed kKeyed[] = {
    {"images", "SELECT COUNT(*) FROM images WHERE catalog = ?"},
    {"detections", "SELECT COUNT(*) FROM detections WHERE image_id IN (SELECT id FROM images WHERE catalog = ?)"},
    {"sessions", "SELECT COUNT(*) FROM sessions WHERE catalog = ?"},
    {"catalogs", "SELECT COUNT(*) FROM catalogs WHERE name = ?"},
    {"analysis_skips", "SELECT COUNT(*) FROM analysis_skips WHERE catalog = ?"},
    {"source_coverage", "SELECT COUNT(*) FROM source_coverage WHERE catalog = ?"},
    {"folder_scan_summary", "SELECT COUNT(*) FROM folder_scan_summary WHERE catalog = ?"},
    {"keyword_live_marks", "SELECT COUNT(*) FROM keyword_live_marks WHERE catalog = ?"},
    {"parked_images", "SELECT COUNT(*) FROM parked_images WHERE catalog = ?"},
    {"source_exclusions", "SELECT COUNT(*) FROM source_exclusions WHERE catalog = ?"},
    {"lr_collections", "SELECT COUNT(*) FROM lr_collections WHERE catalog = ?"},
    {"lr_collection_members",
     "SELECT COUNT(*) FROM lr_collection_members WHERE collection_id IN (SELECT id FROM lr_collections WHERE catalog = "
     "?) OR collection_id = 'col:' || ?"},
    {"file_sync_pending", "SELECT COUNT(*) FROM file_sync_pending WHERE lr_id LIKE ? || ':%'"},
    {"pending_keywords", "SELECT COUNT(*) FROM pending_keywords WHERE catalog = ?"},
};

// Seeding writes through `db` while counting reads through `state.writer`, so both must refer to
// the same database. The struct holds references only, and both objects must outlive it.
struct SourceRows {
    quillo_tauri::server::ServerState& state;
    quillo_test::IngestDb& db;

    // `photos` photos of source `src`, each with two boxes, under one session
    // of its own, and a row in every side table.
    void seed(const std::string& src, int photos) {
        // Needs at least one photo, because the parked row is copied from photo 0. For example,
        // seed("A", 3) leaves 3 images, 6 detections, 6 thumbnail files and one row in each of the
        // other tables.
        const std::string q = quote(src);
        db.exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ({}, '/x', 'lightroom')", q));
        db.exec(fmt::format("INSERT INTO sessions (catalog, source, image_count) VALUES ({}, 'lr_direct', {})", q, photos));
        // Photo ids run from "src:0" to "src:(photos-1)". The session is looked up as the newest
        // one of this catalog, so the session insert has to come first.
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog, session_id) SELECT {} || ':' || i, {}, "
                            "(SELECT MAX(id) FROM sessions WHERE catalog = {}) FROM range({}) t(i)",
                            q, q, q, photos));
        // The cross join with two states gives each image one box to review and one validated box.
        db.exec(fmt::format("INSERT INTO detections (image_id, session_id, state) SELECT id, session_id, s FROM images, "
                            "(VALUES ('to_review'), ('validated')) v(s) WHERE catalog = {}",
                            q));
        db.exec(fmt::format("INSERT INTO analysis_skips (catalog, lr_id, reason, at_secs) VALUES ({}, 'x', 'no_pixels', 1)", q));
        db.exec(fmt::format("INSERT INTO source_coverage (catalog, total, scanned_at) VALUES ({}, 1, 1)", q));
        db.exec(fmt::format("INSERT INTO folder_scan_summary (catalog, scanned_at) VALUES ({}, 1)", q));
        db.exec(fmt::format("INSERT INTO keyword_live_marks VALUES (1, {} || ':0', {}, 'add', 'k')", q, q));
        db.exec(fmt::format("INSERT INTO source_exclusions (catalog, rel_dir) VALUES ({}, 'skip')", q));
        // SELECT * copies by column position, so parked_images must have the same columns in the
        // same order as images. The copy keeps the catalog, which is what the count looks for.
        db.exec(fmt::format("INSERT INTO parked_images SELECT * FROM images WHERE lr_id = {} || ':0'", q));
        // Renamed so that the parked photo does not share an lr_id with the live photo 0.
        db.exec(fmt::format("UPDATE parked_images SET lr_id = {} || ':parked' WHERE catalog = {}", q, q));
        db.exec(fmt::format("INSERT INTO lr_collections (id, catalog, name) VALUES ('col:' || {}, {}, 'c')", q, q));
        // Uses the same 'col:' id as the collection inserted just above, so both halves of the
        // member count can find it.
        db.exec(fmt::format("INSERT INTO lr_collection_members VALUES ('col:' || {}, {} || ':0')", q, q));
        db.exec(fmt::format("INSERT INTO file_sync_pending (lr_id) VALUES ({} || ':0')", q));
        db.exec(fmt::format("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) VALUES ({} || ':0', {}, 'add', 'k')",
                            q, q));
        for (int i = 0; i < photos; ++i)
            for (bool display : {false, true}) {
                // The cache key is the photo's lr_id, "src:i", and thumbs() must build it the same
                // way to find these files.
                const fs::path p = quillo_tauri::server::images::thumb_path_for(state.thumbnails_dir, quillo_tauri::server::images::cache_key(fmt::format("{}:{}", src, i)),
                                                          display);
                fs::create_directories(p.parent_path());
                std::ofstream(p) << "jpeg";
            }
    }
    // Makes an SQL string literal by doubling single quotes: O'Brien becomes 'O''Brien'.
    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // Returns the row count, or -1 with a recorded test failure when the query fails, so an error
    // cannot pass for zero rows.
    std::int64_t keyed(const Keyed& k, const std::string& src) {
        const std::string sql = k.count;
        auto w = state.writer->lock();
        // The number of parameters is read from the SQL text itself; a new statement that uses "?"
        // twice in another form needs this check extended.
        const bool twice = sql.find("'col:' || ?") != std::string::npos;
        auto n = twice ? w->query_i64(sql, quillo_core::db::params(src, src))
                       : w->query_i64(sql, quillo_core::db::params(src));
        EXPECT_TRUE(n) << k.table << ": " << (n ? "" : n.error().to_string());
        return n && *n ? **n : -1;
    }
    // Counts the files that exist for both variants of each photo, so pass the same `photos` as to
    // seed(): 3 photos give 6 before removal.
    std::size_t thumbs(const std::string& src, int photos) {
        std::size_t n = 0;
        for (int i = 0; i < photos; ++i)
            for (bool display : {false, true})
                n += fs::exists(quillo_tauri::server::images::thumb_path_for(state.thumbnails_dir,
                                                       quillo_tauri::server::images::cache_key(fmt::format("{}:{}", src, i)), display));
        return n;
    }
};

}  // namespace quillo_test::source_rows
