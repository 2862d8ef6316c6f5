// A synthetic library for listing tests and benchmarks: photos spread over
// three catalogs, two sessions and a handful of places, and boxes in mixed
// states with ranked candidate lists, some with geographic re-ranking.
//
// Everything is generated inside DuckDB from hashes of the row numbers, so
// the same shape always gives the same rows, whatever the thread count.
// Photos are "gen:<n>" for n in [0, photos); box j sits on photo j % photos.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tools {

struct ListingDbShape {
    std::int64_t photos = 40;
    std::int64_t detections = 100;
};

// Species the candidates are drawn from: genus, epithet, common name, class,
// family.
inline constexpr const char* kListingSpecies = R"(VALUES
 (0, 'Circus', 'cyaneus', 'Hen Harrier', 'Aves', 'Accipitridae'),
 (1, 'Circus', 'hudsonius', 'Northern Harrier', 'Aves', 'Accipitridae'),
 (2, 'Haliaeetus', 'leucocephalus', 'Bald Eagle', 'Aves', 'Accipitridae'),
 (3, 'Ardea', 'cinerea', 'Grey Heron', 'Aves', 'Ardeidae'),
 (4, 'Erithacus', 'rubecula', 'European Robin', 'Aves', 'Muscicapidae'),
 (5, 'Vulpes', 'vulpes', 'Red Fox', 'Mammalia', 'Canidae'),
 (6, 'Canis', 'lupus', 'Grey Wolf', 'Mammalia', 'Canidae'),
 (7, 'Cervus', 'elaphus', 'Red Deer', 'Mammalia', 'Cervidae'),
 (8, 'Sciurus', 'vulgaris', 'Red Squirrel', 'Mammalia', 'Sciuridae'),
 (9, 'Lacerta', 'viridis', 'Green Lizard', 'Reptilia', 'Lacertidae'),
 (10, 'Bufo', 'bufo', 'Common Toad', 'Amphibia', 'Bufonidae'),
 (11, 'Panthera', 'leo', 'Lion', 'Mammalia', 'Felidae'))";
inline constexpr int kListingSpeciesCount = 12;

// Fills an empty, migrated database. One transaction.
inline quillo_core::Result<> fill_listing_db(quillo_core::db::Connection& conn, ListingDbShape shape) {
    namespace db = quillo_core::db;
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(conn.exec(
        "INSERT INTO catalogs (name, path, kind) VALUES ('Main', '/lr/Main.lrcat', 'lightroom'), "
        "('Trips', '/lr/Trips.lrcat', 'lightroom'), ('Folder', '/photos', 'folder');"
        "INSERT INTO sessions (catalog, source) VALUES ('Main', 'plugin'), ('Folder', 'folder');"
        // As the application leaves a library: the one-shot version backfill done.
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('thumb_versions_backfilled', '1');"));
    // One independent stream of numbers in [0, n) per column.
    auto pick = [](int stream, int n) { return fmt::format("CAST(hash(r, {}) % {} AS BIGINT)", stream, n); };
    TRY(conn.exec(fmt::format(
        R"(INSERT INTO images (lr_id, catalog, session_id, lr_path, thumbnail_path, captured_at, rating, color_label,
              country, country_code, location, geo_city, lat, lon, camera_make, camera_model, lens, focal_mm,
              iso, aperture, shutter_speed, thumb_version, display_version, edited, rel_dir, location_manual,
              shot_type, develop_sig)
           SELECT 'gen:' || r,
                  ['Main', 'Trips', 'Folder'][{cat} + 1],
                  CASE WHEN {cat} = 1 THEN NULL ELSE (SELECT min(id) FROM sessions) + ({cat} // 2) END,
                  CASE {cat} WHEN 2 THEN '/photos/' || ['2024_06', '2024x06', 'kenya/day1'][{dir} + 1] || '/IMG_' || r
                       || ['.CR3', '.jpg', '.NEF', '.heic'][{ext} + 1]
                       ELSE 'C:\Photos\' || r || '.NEF' END,
                  CASE WHEN {thumb} = 0 THEN NULL ELSE '/thumbs/' || r || '.jpg' END,
                  TIMESTAMP '2023-11-20 08:00:00' + to_seconds(CAST({secs} AS BIGINT)),
                  CASE WHEN {rate} = 0 THEN NULL ELSE {rate} - 1 END,
                  ['Red', 'green', NULL, NULL][{color} + 1],
                  ['France', 'Kenya', 'Georgia', 'Georgia', NULL][{place} + 1],
                  ['FR', 'KE', 'GE', 'US', NULL][{place} + 1],
                  ['Camargue', '-1.28, 36.82', 'Tbilisi', 'Unnamed Road', ''][{place} + 1],
                  ['Arles', 'Nairobi', NULL, 'Savannah', NULL][{place} + 1],
                  [43.5, -1.3, 41.7, 95.0, NULL][{place} + 1],
                  [4.6, 36.8, 44.8, -81.1, NULL][{place} + 1],
                  'Canon', ['EOS R5', 'EOS R7', 'X-T5'][{cam} + 1],
                  ['RF100-500mm', 'RF800mm', NULL][{cam} + 1],
                  [500.0, 800.0, 23.0][{cam} + 1],
                  '400', 'f/7.1', '1/2000',
                  {tv} - 1, {tv}, {ext} = 1,
                  CASE {cat} WHEN 2 THEN ['2024_06', '2024x06', 'kenya/day1'][{dir} + 1] END,
                  FALSE, 'wildlife',
                  CASE WHEN {thumb} = 1 THEN 'sig' || r END
           FROM range({n}) t(r))",
        fmt::arg("cat", pick(1, 3)), fmt::arg("dir", pick(2, 3)), fmt::arg("ext", pick(3, 4)),
        fmt::arg("thumb", pick(4, 7)), fmt::arg("secs", pick(5, 40'000'000)), fmt::arg("rate", pick(6, 6)),
        fmt::arg("color", pick(7, 4)), fmt::arg("place", pick(8, 5)), fmt::arg("cam", pick(9, 3)),
        fmt::arg("tv", pick(10, 4)), fmt::arg("n", shape.photos))));

    // Three candidates per box: the first species at the row's pick, the
    // next two after it in the list, with falling confidences.
    auto cand = [&](const char* s, const char* conf) {
        return fmt::format(
            "json_object('label', {s}.g || ' ' || {s}.e || ' (' || {s}.c || ')', 'taxonomy', json_object('kingdom', "
            "'Animalia', 'class', {s}.cl, 'family', {s}.f, 'genus', {s}.g, 'species', {s}.e), 'commonName', {s}.c, "
            "'confidence', {conf}, 'catalogId', {s}.k + 1)",
            fmt::arg("s", s), fmt::arg("conf", conf));
    };
    TRY(conn.exec(fmt::format(
        R"(INSERT INTO detections (image_id, session_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class,
              rtdetr_confidence, manual, state, validated_species, candidates, candidates_geo, created_at,
              focus_score, focus_label, focus_label_advanced, iucn_rarity_score, aesthetics_score, breed,
              insect_gated, blur_gated, bioclip_attempts)
           WITH sp(k, g, e, c, cl, f) AS ({species}),
           rows AS (SELECT r, {st} AS st, {top} AS top, {conf} AS conf FROM range({m}) t(r))
           SELECT i.id, i.session_id, ({x}) / 1000.0, ({y}) / 1000.0, 0.05 + ({w}) / 1000.0, 0.05 + ({w}) / 1000.0,
                  ['bird', 'mammal', 'reptiles', 'manual'][{cls} + 1],
                  CASE WHEN {nodet} = 0 THEN NULL ELSE ({det}) / 100.0 END,
                  {cls} = 3,
                  ['to_review', 'to_review', 'to_review', 'to_review', 'validated', 'validated', 'overridden',
                   'rejected', 'to_review', 'to_review'][rows.st + 1],
                  CASE WHEN rows.st IN (4, 5, 6) THEN a.g || ' ' || a.e || ' (' || a.c || ')' END,
                  CASE WHEN rows.st = 8 THEN '[]' WHEN rows.st = 9 THEN NULL
                       ELSE CAST(json_array({c1}, {c2}, {c3}) AS VARCHAR) END,
                  CASE WHEN {geo} = 0 THEN CAST(json_array({c2}, {c1}) AS VARCHAR)
                       WHEN {geo} = 1 THEN '[]' END,
                  TIMESTAMP '2024-01-01' + to_seconds(CAST(({created}) AS BIGINT)),
                  ({focus}) / 100.0, ['sharp', 'soft', 'blurry'][{fl} + 1], ['sharp', 'soft', NULL][{fl} + 1],
                  [0.9, 0.7, 0.5, NULL, 0.1][{iucn} + 1], ({aes}) / 10.0,
                  CASE WHEN a.g = 'Canis' THEN 'Beagle' END,
                  rows.st IN (7, 9) AND {cls} = 0, FALSE, CASE WHEN rows.st = 9 THEN 3 ELSE 0 END
           FROM rows
           JOIN images i ON i.lr_id = 'gen:' || (rows.r % {n})
           JOIN sp a ON a.k = rows.top
           JOIN sp b ON b.k = (rows.top + 1) % {ns}
           JOIN sp c ON c.k = (rows.top + 2) % {ns})",
        fmt::arg("species", kListingSpecies), fmt::arg("st", pick(11, 10)), fmt::arg("top", pick(12, kListingSpeciesCount)),
        fmt::arg("conf", pick(13, 100)), fmt::arg("m", shape.detections), fmt::arg("n", shape.photos),
        fmt::arg("ns", kListingSpeciesCount), fmt::arg("x", pick(14, 900)), fmt::arg("y", pick(15, 900)),
        fmt::arg("w", pick(16, 50)), fmt::arg("cls", pick(17, 4)), fmt::arg("nodet", pick(18, 8)),
        fmt::arg("det", pick(19, 100)), fmt::arg("geo", pick(20, 12)), fmt::arg("created", pick(21, 20'000'000)),
        fmt::arg("focus", pick(22, 100)), fmt::arg("fl", pick(23, 3)), fmt::arg("iucn", pick(24, 5)),
        fmt::arg("aes", pick(25, 100)), fmt::arg("c1", cand("a", "rows.conf / 100.0")),
        fmt::arg("c2", cand("b", "rows.conf / 300.0")), fmt::arg("c3", cand("c", "rows.conf / 900.0")))));
    return tx.commit();
}

}  // namespace quillo_tools
