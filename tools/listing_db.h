// A synthetic library for listing tests and benchmarks: photos spread over
// three catalogs, two sessions and a handful of places, and boxes in mixed
// states with ranked candidate lists, some with geographic re-ranking.
//
// Everything is generated inside DuckDB from hashes of the row numbers, so
// the same shape always gives the same rows, whatever the thread count.
// Photos are "gen:<n>" for n in [0, photos); box j sits on photo j % photos.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tools {

struct ListingDbShape {
    std::int64_t photos = 40;
    std::int64_t detections = 100;
    // 0 gives the library every earlier run gave; any other value another
    // library of the same shape.
    std::uint64_t seed = 0;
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
    auto pick = [&shape](int stream, int n) {
        if (shape.seed == 0) return fmt::format("CAST(hash(r, {}) % {} AS BIGINT)", stream, n);
        return fmt::format("CAST(hash(r, {}, {}::UBIGINT) % {} AS BIGINT)", stream, shape.seed, n);
    };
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

// Rows at the edges of what a library holds, added after `fill_listing_db`:
// boxes without a photo or with a photo that is gone, NULL states and
// classes, a rejected box, a candidate text that is not JSON, texts on both
// sides of 12 bytes, a place name in two countries, ISO texts that are not
// plain numbers, captures before 1970 and a day after the import started,
// give or take a millisecond, and rarity scores around the codes' bounds.
// Photos are "edge:<n>". One transaction.
inline quillo_core::Result<> add_listing_edge_rows(quillo_core::db::Connection& conn) {
    namespace db = quillo_core::db;
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(conn.exec(
        "INSERT INTO sessions (started_at, catalog, source) VALUES (TIMESTAMP '2024-03-01 10:00:00', 'Main', 'edge');"
        R"sql(INSERT INTO images (lr_id, catalog, session_id, lr_path, captured_at, rating, country, country_code,
              location, lat, lon, camera_model, lens, iso, edited, focal_mm, color_label, rel_dir)
           SELECT 'edge:' || e.k, e.cat, (SELECT max(id) FROM sessions), e.path, e.cap, e.rating, e.country, e.cc,
                  e.loc, e.lat, e.lon, e.cam, e.lens, e.iso, e.k % 2 = 0, e.focal, e.color, e.dir
           FROM (VALUES
             (0, 'Main', '/e/a.ORF', TIMESTAMP '1969-12-31 23:59:59', 5, 'France', 'FR', 'Saint-Pierre',
              46.0, 2.0, 'abcdefghijk', 'abcdefghijkl', 'ISO 400', 399.5, 'Blue', NULL),
             (1, 'Main', '/e/b.tif', TIMESTAMP '2024-03-02 10:00:00.001', NULL, 'Belgium', 'be', 'Saint-Pierre',
              'NaN'::REAL, 4.0, 'abcdefghijklm', NULL, '0', 400.5, NULL, 'x/y'),
             (2, 'Main', '/e/c', TIMESTAMP '2024-03-02 10:00:00', 1, NULL, NULL, NULL, 91.0, 4.0, NULL, NULL, 'auto',
              400.6, 'RED', ''),
             (3, NULL, NULL, NULL, 2, 'Kenya', 'KE', 'Amboseli', -2.6, 37.2, '', '', '1/250', NULL, '', NULL),
             (4, 'Main', '/e/d.PNG', TIMESTAMP '1900-01-01 00:00:00', 0, 'France', 'FR', 'Saint-Pierre', NULL, NULL,
              NULL, NULL, NULL, 400.0, NULL, NULL)
           ) e(k, cat, path, cap, rating, country, cc, loc, lat, lon, cam, lens, iso, focal, color, dir);)sql"
        R"sql(INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, state,
              validated_species, validated_form, validated_taxonomy, candidates, candidates_geo, iucn_rarity_score,
              breed, focus_label_advanced, aesthetics_score)
           SELECT CASE e.photo WHEN -1 THEN NULL WHEN -2 THEN 999999999
                       ELSE (SELECT id FROM images WHERE lr_id = 'edge:' || e.photo) END,
                  0.1, NULL, 0.2, 0.3, e.cls, e.conf, e.st, e.vsp, e.vform, e.vtax, e.cand, e.geo, e.iucn, e.breed,
                  e.focus, e.aes
           FROM (VALUES
             (-1, 'bird', 0.9, NULL, NULL, NULL, NULL, '[{"label":"Ardea cinerea (Grey Heron)"}]', NULL, 0.85,
              NULL, NULL, NULL),
             (-2, 'bird', 0.9, 'validated', 'Ardea cinerea (Grey Heron)', NULL, NULL, NULL, NULL, 0.85, NULL, NULL,
              NULL),
             (0, NULL, NULL, NULL, NULL, NULL, NULL, '{bad', NULL, 0.85, 'Bichon Frisé', 'sharp', 4.5),
             (0, 'mammal', 0.5, 'rejected', NULL, NULL, NULL,
              '[{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"class":"Mammalia","family":"Canidae","genus":"Vulpes","species":"vulpes","order":"Carnivora"},"commonName":"Red Fox","confidence":0.7}]',
              NULL, 0.65, 'BICHON FRISÉ', NULL, NULL),
             (1, 'bird', 0.8, 'validated', 'Genus beta (Common name)', 'Genus alpha',
              '{"class":"Aves","family":"Fam","order":"Ord"}', '[]', NULL, 0.45, NULL, 'soft', 1.0),
             (1, 'bird', 0.7, 'to_review', NULL, NULL, '{bad',
              '[{"label":"abcdefghijkl (x)","taxonomy":{"genus":"","species":"","class":"Aves"},"confidence":"0.4"}]',
              '[{"label":"Circus cyaneus (Hen Harrier)","taxonomy":{"genus":"Circus","species":"cyaneus","class":"Aves","family":"Accipitridae"},"commonName":"Hen Harrier","confidence":0.61}]',
              0.44, NULL, NULL, NULL),
             (2, 'reptiles', 0.3, 'overridden', 'Lacerta viridis', NULL, NULL, 'null', '[]', NULL, '', NULL, NULL),
             (3, 'manual', NULL, '', NULL, NULL, NULL, '', NULL, 0.8499, NULL, NULL, NULL)
           ) e(photo, cls, conf, st, vsp, vform, vtax, cand, geo, iucn, breed, focus, aes);)sql"));
    return tx.commit();
}

// Rows whose choices follow `seed`, added after `add_listing_edge_rows`, for
// comparing two ways of counting over many libraries: lens texts that differ
// only in case or spaces, undated, pre-1970 and implausible captures, a
// place in two countries, rarity scores either side of each level's bound,
// rank-level names ("Anas sp."), a species voted two to two between two
// classes, boxes of photos that are gone, and NULL states, classes and
// confidences. Photos are "seed:<n>". The validated name is set only on
// decided boxes and no regional form is set. One transaction.
inline quillo_core::Result<> add_seeded_edge_rows(quillo_core::db::Connection& conn, std::uint64_t seed) {
    namespace db = quillo_core::db;
    // splitmix64: the same seed always gives the same rows.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&state](std::uint64_t n) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<int>((z ^ (z >> 31)) % n);
    };
    static constexpr const char* kCatalogs[] = {"'Main'", "'Trips'", "'Folder'", "'Side'", "NULL"};
    static constexpr const char* kCaptures[] = {
        "NULL", "TIMESTAMP '1969-07-20 20:17:00'", "TIMESTAMP '1955-01-01 00:00:00'",
        "TIMESTAMP '2024-05-01 06:30:00'", "TIMESTAMP '2024-05-01 23:59:59'", "TIMESTAMP '2024-05-02 00:00:00'",
        "TIMESTAMP '2023-12-31 23:00:00'", "TIMESTAMP '2100-01-01 12:00:00'", "TIMESTAMP '2024-03-02 10:00:01'"};
    static constexpr const char* kLenses[] = {"'RF100-500mm'", "'rf100-500mm'", "' RF100-500mm '", "'RF100-500MM'",
                                              "'RF 100-500mm'", "''", "'  '", "NULL"};
    static constexpr const char* kCameras[] = {"'EOS R5'", "'eos r5'", "'EOS  R5'", "NULL", "'X-T5'"};
    // country, code, location, city, lat, lon
    static constexpr const char* kPlaces[] = {
        "'France', 'FR', 'Saint-Pierre', 'Lyon', 45.7, 4.8", "'Belgium', 'BE', 'Saint-Pierre', NULL, 50.8, 4.3",
        "'Kenya', 'KE', 'Amboseli', NULL, -2.6, 37.2", "NULL, NULL, NULL, NULL, NULL, NULL",
        "'Kenya', 'KE', '-2.65, 37.26', NULL, -2.65, 37.26", "'France', 'FR', 'Unnamed Road', 'Arles', 43.6, 4.6"};
    static constexpr const char* kStates[] = {"'to_review'", "'to_review'", "'validated'", "'overridden'",
                                              "'rejected'", "NULL", "''"};
    static constexpr const char* kClasses[] = {"'bird'", "'mammal'", "'reptiles'", "NULL", "'manual'", "'insect'"};
    static constexpr const char* kConfidences[] = {"NULL", "0.2", "0.35", "0.5", "0.9"};
    static constexpr const char* kFocals[] = {"NULL", "100.0", "500.0", "350.5"};
    static constexpr const char* kIsos[] = {"NULL", "'400'", "'1600'", "'ISO 800'", "'0'"};
    static constexpr const char* kRarity[] = {"0.8499", "0.8498", "0.6499", "0.6498", "0.4499", "0.4498", "NULL", "0.95"};
    // label, class, family, genus, epithet
    struct Named {
        const char *label, *cls, *family, *genus, *epithet;
    };
    static constexpr Named kNames[] = {
        {"Anas sp.", "Aves", "Anatidae", "Anas", ""},
        {"Anas platyrhynchos (Mallard)", "Aves", "Anatidae", "Anas", "platyrhynchos"},
        {"Corvus sp.", "Aves", "Corvidae", "Corvus", ""},
        {"Vulpes vulpes (Red Fox)", "Mammalia", "Canidae", "Vulpes", "vulpes"},
        {"Bufo bufo (Common Toad)", "Amphibia", "Bufonidae", "Bufo", "bufo"},
        {"Lacerta viridis (Green Lizard)", "Reptilia", "Lacertidae", "Lacerta", "viridis"},
        {"Mantis religiosa (Praying Mantis)", "Insecta", "Mantidae", "Mantis", "religiosa"}};
    auto candidates = [](const Named& n, const char* cls) {
        return fmt::format(
            R"('[{{"label":"{}","commonName":"","confidence":0.8,"taxonomy":{{"kingdom":"Animalia","class":"{}","family":"{}","genus":"{}","species":"{}"}}}}]')",
            n.label, cls, n.family, n.genus, n.epithet);
    };
    auto pick_of = [&next](const auto& table) { return table[next(std::size(table))]; };

    auto tx = TRY(db::Transaction::begin(conn));
    const int photos = 10 + next(8);
    std::string sql;
    for (int k = 0; k < photos; ++k)
        sql += fmt::format(
            "INSERT INTO images (lr_id, catalog, session_id, captured_at, lens, camera_model, focal_mm, iso, country, "
            "country_code, location, geo_city, lat, lon) SELECT 'seed:{}', {}, (SELECT max(id) FROM sessions), {}, "
            "{}, {}, {}, {}, {};\n",
            k, pick_of(kCatalogs), pick_of(kCaptures), pick_of(kLenses), pick_of(kCameras),
            pick_of(kFocals), pick_of(kIsos),
            pick_of(kPlaces));
    auto box = [&](std::string photo, const char* state, const char* cls, const std::string& cand) {
        const bool decided = std::string_view(state) == "'validated'" || std::string_view(state) == "'overridden'";
        const Named& n = kNames[next(std::size(kNames))];
        sql += fmt::format(
            "INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, iucn_rarity_score, candidates, "
            "validated_species, validated_taxonomy) SELECT {}, {}, {}, {}, {}, {}, {}, {};\n",
            photo, state, cls, pick_of(kConfidences), pick_of(kRarity), cand,
            decided ? fmt::format("'{}'", n.label) : std::string("NULL"),
            decided ? fmt::format(R"('{{"class":"{}","family":"{}"}}')", n.cls, n.family) : std::string("NULL"));
    };
    auto photo_ref = [](int k) { return fmt::format("(SELECT id FROM images WHERE lr_id = 'seed:{}')", k); };
    for (int k = 0; k < photos; ++k)
        for (int b = 1 + next(4); b > 0; --b) {
            const Named& n = kNames[next(std::size(kNames))];
            box(photo_ref(k), pick_of(kStates), pick_of(kClasses),
                next(9) == 0 ? std::string("'{bad'") : candidates(n, n.cls));
        }
    // Two votes each way between birds and mammals for one species.
    const Named tie{"Tiea tiea (Tie)", "", "Tieidae", "Tiea", "tiea"};
    for (int v = 0; v < 4; ++v)
        box(photo_ref(v % photos), "'to_review'", "'bird'", candidates(tie, v % 2 ? "Aves" : "Mammalia"));
    // Boxes whose photo is gone or was never named.
    box("999999998", "'to_review'", "'bird'", candidates(kNames[1], "Aves"));
    box("NULL", "'validated'", "'mammal'", candidates(kNames[3], "Mammalia"));
    TRY(conn.exec(sql));
    return tx.commit();
}

}  // namespace quillo_tools
