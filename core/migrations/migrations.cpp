#include "core/migrations/migrations.h"

#include "core/support/applog.h"
#include "core/text/text.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string_view>

namespace quillo_core::database_migrations {

namespace {

// The list itself. Statements are plain SQL without parameters; within one
// step every ALTER of a table comes before any UPDATE of it (see the header).
std::vector<Migration> build_list() {
    std::vector<Migration> m;
    auto add = [&m](std::string id, std::vector<std::string> statements) {
        m.push_back(Migration{std::move(id), std::move(statements), nullptr});
    };

    // The tables as they stood before the numbered migrations: settings,
    // sources, sessions, photos, boxes, the skip log and the folder summary.
    // Photos, boxes and sessions take their ids from sequences; a photo's
    // lr_id is unique. Boxes are read by photo, hence their index.
    add("000_base", {
        "CREATE TABLE settings (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL)",
        R"(CREATE TABLE catalogs (
            name TEXT PRIMARY KEY, path TEXT, kind TEXT, provider_ref TEXT,
            import_scope TEXT, last_seen TIMESTAMP DEFAULT now()))",
        "CREATE SEQUENCE sessions_id_seq",
        R"(CREATE TABLE sessions (
            id BIGINT PRIMARY KEY DEFAULT nextval('sessions_id_seq'),
            started_at TIMESTAMP DEFAULT now(), catalog TEXT, source TEXT,
            image_count INTEGER))",
        "CREATE SEQUENCE images_id_seq",
        R"(CREATE TABLE images (
            id BIGINT PRIMARY KEY DEFAULT nextval('images_id_seq'),
            lr_id TEXT UNIQUE, session_id BIGINT, catalog TEXT,
            thumbnail_path TEXT, content_hash TEXT, develop_sig TEXT,
            preview_path TEXT, preview_orient INTEGER, shot_type TEXT,
            captured_at TIMESTAMP, analyzed_at TIMESTAMP,
            camera_make TEXT, camera_model TEXT, lens TEXT,
            lat REAL, lon REAL, location TEXT, country TEXT, country_code TEXT))",
        "CREATE SEQUENCE detections_id_seq",
        R"(CREATE TABLE detections (
            id BIGINT PRIMARY KEY DEFAULT nextval('detections_id_seq'),
            image_id BIGINT, session_id BIGINT,
            bbox_x REAL, bbox_y REAL, bbox_w REAL, bbox_h REAL,
            animal_class TEXT, rtdetr_confidence REAL, manual BOOLEAN,
            state TEXT, validated_species TEXT, validated_taxonomy TEXT,
            validated_form TEXT, keywords_written BOOLEAN, candidates TEXT,
            created_at TIMESTAMP DEFAULT now(),
            focus_score_advanced REAL, focus_p_flou REAL, focus_p_acceptable REAL,
            focus_label_advanced TEXT, eye_info TEXT,
            insect_gated BOOLEAN, blur_gated BOOLEAN, low_quality_gated BOOLEAN,
            low_quality BOOLEAN, crop_long_px INTEGER, crop_sharpness REAL,
            bioclip_attempts INTEGER, iucn_rarity_score REAL,
            breed TEXT, breed_prob REAL, breed_alts TEXT,
            breed_manual BOOLEAN DEFAULT FALSE))",
        "CREATE INDEX idx_detections_image_id ON detections (image_id)",
        "CREATE SEQUENCE analysis_skips_id_seq",
        R"(CREATE TABLE analysis_skips (
            id BIGINT PRIMARY KEY DEFAULT nextval('analysis_skips_id_seq'),
            catalog TEXT NOT NULL, lr_id TEXT NOT NULL, reason TEXT NOT NULL,
            label TEXT, detail TEXT, at_secs BIGINT NOT NULL))",
        R"(CREATE TABLE folder_scan_summary (
            catalog TEXT PRIMARY KEY,
            ingested BIGINT DEFAULT 0, moved BIGINT DEFAULT 0, retired BIGINT DEFAULT 0,
            unchanged BIGINT DEFAULT 0, photos BIGINT DEFAULT 0, walk_ms BIGINT DEFAULT 0,
            diff_ms BIGINT DEFAULT 0, ingest_ms BIGINT DEFAULT 0,
            scanned_at BIGINT NOT NULL))",
        // CoreML starts switched on; the user may turn it off.
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('coreml_enabled', '1')",
    });

    // The composite scorer's columns. Boxes that existed before it read 0.0,
    // which the backfill treats as "not computed".
    add("aesthetics_score", {
        "ALTER TABLE detections ADD COLUMN aesthetics_score REAL",
        "ALTER TABLE detections ADD COLUMN focus_score REAL",
        "ALTER TABLE detections ADD COLUMN focus_label TEXT",
        "UPDATE detections SET aesthetics_score = 0.0 WHERE aesthetics_score IS NULL",
    });

    // Path of the photo file.
    add("001_lr_path", {"ALTER TABLE images ADD COLUMN lr_path TEXT"});

    // Lightroom collections and their members.
    add("006_collections", {
        R"(CREATE TABLE lr_collections (
            id TEXT PRIMARY KEY, catalog TEXT, lr_local_id TEXT, name TEXT, set_path TEXT,
            kind TEXT, photo_count INTEGER DEFAULT 0, synced_at TIMESTAMP DEFAULT now()))",
        R"(CREATE TABLE lr_collection_members (
            collection_id TEXT, lr_id TEXT, PRIMARY KEY (collection_id, lr_id)))",
        "CREATE INDEX idx_collmem_coll ON lr_collection_members (collection_id)",
        "CREATE INDEX idx_collmem_lr ON lr_collection_members (lr_id)",
    });

    // Star rating and colour label.
    add("007_rating_color_label", {
        "ALTER TABLE images ADD COLUMN rating INTEGER",
        "ALTER TABLE images ADD COLUMN color_label TEXT",
    });

    // Exposure facts, kept as their canonical texts.
    add("009_exposure", {
        "ALTER TABLE images ADD COLUMN iso TEXT",
        "ALTER TABLE images ADD COLUMN aperture TEXT",
        "ALTER TABLE images ADD COLUMN shutter_speed TEXT",
    });

    // Signature of the catalog preview last analysed.
    add("011_preview_digest", {"ALTER TABLE images ADD COLUMN preview_digest TEXT"});

    // Keyword operations parked until the plug-in can take them. The
    // sequence also numbers keyword_live_marks.
    add("012_pending_keywords", {
        "CREATE SEQUENCE pending_keywords_id_seq",
        R"(CREATE TABLE pending_keywords (
            id BIGINT PRIMARY KEY DEFAULT nextval('pending_keywords_id_seq'),
            lr_id TEXT NOT NULL, catalog TEXT NOT NULL, op TEXT NOT NULL,
            keywords TEXT NOT NULL, created_at TIMESTAMP DEFAULT now()))",
    });

    // Versions of the thumbnail and display files; existing photos start at 0.
    add("013_thumb_version", {
        "ALTER TABLE images ADD COLUMN thumb_version BIGINT;",
        "ALTER TABLE images ADD COLUMN display_version BIGINT;",
        "UPDATE images SET thumb_version = 0 WHERE thumb_version IS NULL;",
        "UPDATE images SET display_version = 0 WHERE display_version IS NULL;",
    });

    // Whether the photo carries edits.
    add("014_edited", {"ALTER TABLE images ADD COLUMN edited BOOLEAN"});

    // File stat and folder of the photo, for folder sources.
    add("017_file_stat", {
        "ALTER TABLE images ADD COLUMN file_mtime BIGINT",
        "ALTER TABLE images ADD COLUMN file_size BIGINT",
        "ALTER TABLE images ADD COLUMN rel_dir TEXT",
    });

    // Per-source coverage of the last scan.
    add("021_analysis_coverage", {
        R"(CREATE TABLE source_coverage (
            catalog TEXT PRIMARY KEY, total BIGINT NOT NULL,
            rejected BIGINT DEFAULT 0, out_of_scope BIGINT DEFAULT 0,
            parse_failed BIGINT DEFAULT 0, not_reached BIGINT DEFAULT 0,
            scanned_at BIGINT NOT NULL))",
    });

    // Inode of the photo file, to follow moves.
    add("023_file_ino", {"ALTER TABLE images ADD COLUMN file_ino BIGINT"});

    // A place set by hand, which sources leave alone.
    add("027_location_manual", {"ALTER TABLE images ADD COLUMN location_manual BOOLEAN DEFAULT FALSE"});

    // Uncertainty of the photo's position in metres.
    add("034_location_accuracy", {"ALTER TABLE images ADD COLUMN location_accuracy_m INTEGER"});

    // Candidates re-ranked by the geographic prior.
    add("038_candidates_geo", {"ALTER TABLE detections ADD COLUMN candidates_geo TEXT"});

    // The user's common name for a species, per language.
    add("040_species_name_choice", {
        R"(CREATE TABLE species_name_choice (
            node_id BIGINT NOT NULL, language VARCHAR NOT NULL, name VARCHAR NOT NULL,
            chosen_at TIMESTAMP NOT NULL DEFAULT now(), PRIMARY KEY (node_id, language)))",
    });

    // Nearest city (NULL: not computed yet, '': none near).
    add("041_geo_city", {"ALTER TABLE images ADD COLUMN geo_city VARCHAR"});

    // Photos whose file write must be retried.
    add("042_file_sync_pending",
        {"CREATE TABLE file_sync_pending (lr_id TEXT NOT NULL, since TIMESTAMP DEFAULT now())"});

    // Signatures of the XMP sidecar and of the decoded pixels.
    add("043_sidecar_pixel_sig", {
        "ALTER TABLE images ADD COLUMN sidecar_sig VARCHAR",
        "ALTER TABLE images ADD COLUMN pixel_sig VARCHAR",
    });

    // The link with outside applications: change journal, render stamps,
    // external references, API runs; photo revisions and frame facts; source
    // declarations; boxes pushed out of a new frame. Existing photos start at
    // revision 0 and existing sources are armed.
    add("045_vantor_link", {
        "CREATE SEQUENCE changes_seq",
        R"(CREATE TABLE changes (
            seq BIGINT DEFAULT nextval('changes_seq'), changed_at TIMESTAMP DEFAULT now(),
            lr_id TEXT, catalog TEXT, kind TEXT NOT NULL, rev BIGINT, payload TEXT))",
        R"(CREATE TABLE image_render_sigs (
            lr_id TEXT NOT NULL, kind TEXT NOT NULL, sig TEXT NOT NULL,
            set_at TIMESTAMP DEFAULT now()))",
        "CREATE TABLE external_refs (lr_id TEXT NOT NULL, app TEXT NOT NULL, ref TEXT NOT NULL)",
        R"(CREATE TABLE api_runs (
            id TEXT NOT NULL, client TEXT, catalog TEXT, state TEXT NOT NULL,
            total BIGINT, done BIGINT, created_at TIMESTAMP DEFAULT now(),
            last_seen TIMESTAMP DEFAULT now()))",
        "ALTER TABLE images ADD COLUMN rev BIGINT",
        "ALTER TABLE images ADD COLUMN frame_basis TEXT",
        "ALTER TABLE images ADD COLUMN frame_edited BOOLEAN",
        "ALTER TABLE images ADD COLUMN frame_w INTEGER",
        "ALTER TABLE images ADD COLUMN frame_h INTEGER",
        "ALTER TABLE images ADD COLUMN frame_geometry TEXT",
        "ALTER TABLE images ADD COLUMN frame_phash TEXT",
        "ALTER TABLE images ADD COLUMN master_w INTEGER",
        "ALTER TABLE images ADD COLUMN master_h INTEGER",
        "ALTER TABLE images ADD COLUMN master_name TEXT",
        "ALTER TABLE catalogs ADD COLUMN declared_by TEXT",
        "ALTER TABLE catalogs ADD COLUMN links TEXT",
        "ALTER TABLE catalogs ADD COLUMN scan_armed BOOLEAN",
        "ALTER TABLE detections ADD COLUMN out_of_frame BOOLEAN",
        "UPDATE images SET rev = 0 WHERE rev IS NULL",
        "UPDATE catalogs SET scan_armed = TRUE WHERE scan_armed IS NULL",
    });

    // Frames pulled out of their burst stack, and chosen stack covers.
    add("046_stack_exclusions", {
        "CREATE TABLE stack_exclusions (lr_id VARCHAR PRIMARY KEY, created_at TIMESTAMP DEFAULT now())",
        "CREATE TABLE stack_covers (lr_id VARCHAR PRIMARY KEY, created_at TIMESTAMP DEFAULT now())",
    });

    // Serial number of the camera body.
    add("048_camera_serial", {"ALTER TABLE images ADD COLUMN camera_serial TEXT"});

    // Zones of boxes the user deleted, kept by lr_id so a re-ingest does not
    // bring them back.
    add("050_detection_refusals", {
        R"(CREATE TABLE detection_refusals (
            lr_id VARCHAR NOT NULL, bbox_x FLOAT NOT NULL, bbox_y FLOAT NOT NULL,
            bbox_w FLOAT NOT NULL, bbox_h FLOAT NOT NULL,
            created_at TIMESTAMP DEFAULT now()))",
    });

    // Focal length in millimetres.
    add("051_focal_mm", {"ALTER TABLE images ADD COLUMN focal_mm DOUBLE"});

    // Image-encoder vectors of boxes, apart from the indexed detections table.
    add("052_detection_embeddings", {
        R"(CREATE TABLE detection_embeddings (
            detection_id BIGINT PRIMARY KEY, model VARCHAR NOT NULL,
            dim INTEGER NOT NULL, embedding BLOB NOT NULL))",
    });

    // Keyword operations sent live while older ones were still parked.
    add("052_keyword_live_marks", {
        R"(CREATE TABLE keyword_live_marks (
            seq BIGINT NOT NULL, lr_id VARCHAR NOT NULL, catalog VARCHAR NOT NULL,
            op VARCHAR NOT NULL, keywords VARCHAR NOT NULL))",
    });

    // Current accepted names of renamed species, copied from the taxonomy.
    add("053_species_current", {
        R"(CREATE TABLE species_current (
            old_name VARCHAR PRIMARY KEY, current_name VARCHAR NOT NULL,
            kingdom VARCHAR, phylum VARCHAR, class VARCHAR, order_name VARCHAR,
            family VARCHAR, genus VARCHAR))",
    });

    // The user's species lists and their entries.
    add("054_species_lists", {
        "CREATE SEQUENCE species_lists_id_seq",
        R"(CREATE TABLE species_lists (
            id BIGINT NOT NULL DEFAULT nextval('species_lists_id_seq'),
            name VARCHAR NOT NULL, origin VARCHAR NOT NULL DEFAULT 'manual', area VARCHAR,
            created_at TIMESTAMP NOT NULL DEFAULT now(),
            updated_at TIMESTAMP NOT NULL DEFAULT now()))",
        R"(CREATE TABLE species_list_items (
            list_id BIGINT NOT NULL, node_id BIGINT NOT NULL,
            scientific_name VARCHAR NOT NULL, position INTEGER NOT NULL))",
    });

    // Excluded sub-folders of a source, and the photos and boxes set aside
    // while excluded (twins of images and detections, without keys).
    add("056_source_exclusions", {
        R"(CREATE TABLE source_exclusions (
            catalog TEXT NOT NULL, rel_dir TEXT NOT NULL,
            created_at TIMESTAMP DEFAULT now()))",
        "CREATE TABLE IF NOT EXISTS parked_images AS SELECT * FROM images LIMIT 0;",
        "CREATE TABLE IF NOT EXISTS parked_detections AS SELECT * FROM detections LIMIT 0;",
    });

    // Trips, and the place a photo had before a trip placed it.
    add("059_trips", {
        "CREATE SEQUENCE IF NOT EXISTS trips_id_seq",
        R"(CREATE TABLE IF NOT EXISTS trips (
            id BIGINT PRIMARY KEY DEFAULT nextval('trips_id_seq'),
            start_date DATE NOT NULL, end_date DATE NOT NULL, name TEXT, place TEXT,
            lat REAL, lon REAL, accuracy_m INTEGER, country TEXT, country_code TEXT,
            created_at TIMESTAMP DEFAULT now()))",
        "ALTER TABLE images ADD COLUMN IF NOT EXISTS trip_id BIGINT",
        "ALTER TABLE images ADD COLUMN IF NOT EXISTS pre_trip_location TEXT",
        "ALTER TABLE images ADD COLUMN IF NOT EXISTS pre_trip_country TEXT",
        "ALTER TABLE images ADD COLUMN IF NOT EXISTS pre_trip_country_code TEXT",
    });

    // Interrupted batches, and the photos a re-analysis has finished.
    add("062_batch_resume", {
        R"(CREATE TABLE batch_resume (
            key TEXT NOT NULL, kind TEXT NOT NULL, work TEXT NOT NULL,
            model_key TEXT NOT NULL DEFAULT '', control TEXT NOT NULL DEFAULT 'run',
            total BIGINT NOT NULL DEFAULT 0, updated_at BIGINT NOT NULL DEFAULT 0))",
        "CREATE TABLE batch_resume_done (key TEXT NOT NULL, lr_id TEXT NOT NULL)",
    });

    // Trip suggestions the user dismissed.
    add("063_trip_suggestions", {
        R"(CREATE TABLE trip_suggestions_dismissed (
            start_date DATE NOT NULL, end_date DATE NOT NULL,
            dismissed_at TIMESTAMP DEFAULT now()))",
    });

    // A trip may be a stage of another.
    add("064_trip_stages", {"ALTER TABLE trips ADD COLUMN IF NOT EXISTS parent_id BIGINT;"});

    // What was last written into a Lightroom Classic catalog, per photo and field.
    add("n065_lr_written_fields", {
        R"(CREATE TABLE lr_written_fields (
            lr_id VARCHAR NOT NULL, field VARCHAR NOT NULL, value VARCHAR NOT NULL,
            mode VARCHAR NOT NULL, written_at BIGINT NOT NULL,
            PRIMARY KEY (lr_id, field)))",
    });

    // The user's name for a regional form, per language.
    add("076_form_name_choice", {
        R"(CREATE TABLE form_name_choice (
            trinomial VARCHAR NOT NULL, language VARCHAR NOT NULL, name VARCHAR NOT NULL,
            chosen_at TIMESTAMP, PRIMARY KEY (trinomial, language)))",
    });

    // Local mirror of Lightroom cloud listings and where each listing resumes.
    add("080_lrcloud_assets", {
        R"(CREATE TABLE IF NOT EXISTS lrcloud_assets (
            catalog_id VARCHAR NOT NULL, asset_id VARCHAR NOT NULL, updated VARCHAR,
            deleted BOOLEAN DEFAULT FALSE, capture_date VARCHAR, file_name VARCHAR,
            file_size BIGINT, width INTEGER, height INTEGER,
            latitude DOUBLE, longitude DOUBLE, city VARCHAR, country VARCHAR,
            iso_country VARCHAR, camera_make VARCHAR, camera_model VARCHAR, lens VARCHAR,
            rating INTEGER, develop_sig VARCHAR, renditions VARCHAR,
            PRIMARY KEY (catalog_id, asset_id)))",
        R"(CREATE TABLE IF NOT EXISTS lrcloud_cursor (
            catalog_id VARCHAR PRIMARY KEY, updated_since VARCHAR,
            complete BOOLEAN DEFAULT FALSE))",
    });

    // DxO PhotoLab edits: .dop signature and the rendering analysed; photos
    // re-analysed by a folder sync because their pixels changed.
    add("085_dxo_dop", {
        "ALTER TABLE images ADD COLUMN dop_sig TEXT",
        "ALTER TABLE images ADD COLUMN dxo_pending BOOLEAN",
        "ALTER TABLE images ADD COLUMN dxo_variant TEXT",
        "ALTER TABLE images ADD COLUMN dxo_preview_sig TEXT",
        "ALTER TABLE folder_scan_summary ADD COLUMN updated BIGINT",
    });

    // The user's keyword thesaurus, one row per leaf.
    add("086_thesaurus", {
        R"(CREATE TABLE thesaurus_leaves (
            path_key VARCHAR NOT NULL, segments VARCHAR NOT NULL, synonyms VARCHAR,
            status VARCHAR NOT NULL, method VARCHAR, node_id BIGINT, scientific VARCHAR,
            warning VARCHAR, suggestion_node_id BIGINT, suggestion VARCHAR, source VARCHAR,
            updated_at TIMESTAMP NOT NULL DEFAULT now()))",
    });

    // Leaves that stand for one subspecies.
    add("087_thesaurus_form", {
        "ALTER TABLE thesaurus_leaves ADD COLUMN IF NOT EXISTS form VARCHAR",
        "ALTER TABLE thesaurus_leaves ADD COLUMN IF NOT EXISTS suggestion_form VARCHAR",
    });

    // Other taxa a leaf could stand for.
    add("088_thesaurus_alternatives",
        {"ALTER TABLE thesaurus_leaves ADD COLUMN IF NOT EXISTS alternatives VARCHAR"});

    // Each marking of a photo owing a file write takes the next number, so a
    // replay takes off only the mark it found: one made while it ran stays.
    add("089_file_sync_pending_mark", {
        "CREATE SEQUENCE IF NOT EXISTS file_sync_mark_seq",
        "ALTER TABLE file_sync_pending ADD COLUMN IF NOT EXISTS mark BIGINT",
    });

    return m;
}

Result<std::set<std::string>> applied_ids(db::Connection& c) {
    TRY_CTX("create schema_migrations",
            c.exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                   "id TEXT PRIMARY KEY, applied_at TIMESTAMP DEFAULT now())"));
    auto rows = TRY_CTX("read schema_migrations", c.query("SELECT id FROM schema_migrations"));
    std::set<std::string> ids;
    TRY(rows.for_each([&](const db::Row& r) {
        ids.insert(r.str(0));
        return true;
    }));
    return ids;
}

// Whether a step may ALTER a table (a function step may do anything).
bool may_alter(const Migration& step) {
    if (step.apply) return true;
    return std::ranges::any_of(step.statements, [](const std::string& sql) {
        auto first = sql.find_first_not_of(" \t\n");
        return first != std::string::npos && taxonomy::ascii_lower(sql.substr(first, 5)) == "alter";
    });
}

// Runs one step and its tracking row in one transaction.
Result<> apply_step(db::Connection& c, const Migration& step) {
    auto tx = TRY(db::Transaction::begin(c));
    for (const auto& sql : step.statements) {
        auto r = c.exec(sql);
        if (!r) return std::unexpected(std::move(r).error().context(sql));
    }
    if (step.apply) TRY(step.apply(c));
    TRY_CTX("record migration",
            c.execute("INSERT INTO schema_migrations (id) VALUES (?)", db::params(step.id)));
    TRY(tx.commit());
    // Fold an altering step into the file now: a crash before the next
    // checkpoint would leave an ALTER in the log that DuckDB cannot replay in
    // place. The step is committed either way, so a failure is only logged.
    if (may_alter(step)) {
        if (auto r = c.exec("CHECKPOINT"); !r)
            applog::durable(fmt::format("migration {}: checkpoint failed: {}", step.id, r.error().to_string()));
    }
    return ok();
}

struct Column {
    std::string name;
    std::string type;
};

Result<std::optional<std::vector<Column>>> columns_of(db::Connection& c, std::string_view table) {
    auto rows = TRY(c.query("SELECT column_name, data_type FROM duckdb_columns() "
                            "WHERE database_name = current_database() AND schema_name = 'main' "
                            "AND table_name = ? ORDER BY column_index",
                            db::params(table)));
    std::vector<Column> cols;
    TRY(rows.for_each([&](const db::Row& r) {
        cols.push_back({r.str(0), r.str(1)});
        return true;
    }));
    if (cols.empty()) return std::optional<std::vector<Column>>{};
    return std::optional(std::move(cols));
}

Result<> add_missing_columns(db::Connection& c) {
    static constexpr std::pair<std::string_view, std::string_view> kTwins[] = {
        {"images", "parked_images"},
        {"detections", "parked_detections"},
    };
    for (const auto& [live, parked] : kTwins) {
        auto parked_cols = TRY(columns_of(c, parked));
        if (!parked_cols) continue;  // created by a later migration
        auto live_cols = TRY(columns_of(c, live));
        if (!live_cols) continue;
        std::set<std::string> have;
        // DuckDB identifiers compare without regard to case.
        for (const auto& col : *parked_cols) have.insert(taxonomy::ascii_lower(col.name));
        for (const auto& col : *live_cols) {
            if (have.contains(taxonomy::ascii_lower(col.name))) continue;
            auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", db::quote_ident(parked),
                                   db::quote_ident(col.name), col.type);
            auto r = c.exec(sql);
            if (!r) return std::unexpected(std::move(r).error().context(sql));
        }
    }
    return ok();
}

}  // namespace

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = [] {
        auto l = build_list();
        // A repeated id would be taken as applied and silently skipped.
        std::set<std::string> ids;
        for (const auto& step : l)
            if (!ids.insert(step.id).second) throw std::logic_error("duplicate migration id " + step.id);
        return l;
    }();
    return list;
}

Result<> run_migrations(db::Connection& writer) { return run_migration_steps(writer, migrations()); }

Result<> run_migration_steps(db::Connection& writer, std::span<const Migration> steps) {
    auto applied = TRY_CTX("migrations", applied_ids(writer));
    for (const auto& step : steps) {
        if (applied.contains(step.id)) continue;
        auto r = apply_step(writer, step);
        if (!r) {
            auto e = std::move(r).error().context(fmt::format("migration {}", step.id));
            return std::unexpected(std::move(e).with_code("migration_failed"));
        }
        applied.insert(step.id);
    }
    TRY_CTX("migrations", sync_parked_columns(writer));
    return ok();
}

Result<> sync_parked_columns(db::Connection& writer) {
    if (writer.in_transaction()) {
        TRY_CTX("sync parked columns", add_missing_columns(writer));
        return ok();
    }
    auto tx = TRY_CTX("sync parked columns", db::Transaction::begin(writer));
    TRY_CTX("sync parked columns", add_missing_columns(writer));
    TRY_CTX("sync parked columns", tx.commit());
    return ok();
}

}  // namespace quillo_core::database_migrations
