// A catalog whose photos carry species keywords, the boxes the database
// holds for them, and a small taxonomy of crows and a sparrow, shared by the
// keyword import and keyword check tests.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/taxonomy/taxonomy_fixture.h"

namespace kwfix {

// Corvus corone bears "Carrion Crow", Passer domesticus "House Sparrow";
// Corvus frugilegus has no common name.
inline constexpr const char* kBirds = R"SQL(
INSERT INTO taxonomy_build VALUES ('version', 'kw-1');
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (1, 'Animalia', 'kingdom', NULL, 'Animalia', NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (2, 'Chordata', 'phylum', 1, 'Animalia', 'Chordata', NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (3, 'Aves', 'class', 2, 'Animalia', 'Chordata', 'Aves', NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (4, 'Passeriformes', 'order', 3, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (5, 'Corvidae', 'family', 4, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (6, 'Corvus', 'genus', 5, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (7, 'Corvus corone', 'species', 6, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', 'corone', false, 'LC', 'accepted', 'wn', NULL),
 (8, 'Corvus frugilegus', 'species', 6, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', 'frugilegus', false, 'VU', 'accepted', 'wn', NULL),
 (9, 'Passeridae', 'family', 4, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (10, 'Passer', 'genus', 9, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', 'Passer', NULL, false, NULL, 'accepted', 'wn', NULL),
 (11, 'Passer domesticus', 'species', 10, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', 'Passer', 'domesticus', false, 'LC', 'accepted', 'wn', NULL);
INSERT INTO locales VALUES ('en', 'English', NULL, 100, true);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (1, 7, 'Carrion Crow', 'en', 'inat', NULL, true, true),
 (2, 11, 'House Sparrow', 'en', 'inat', NULL, true, true);
)SQL";

// One photo of the catalog: its keyword paths (top first), and its boxes
// as (state, confidence, candidates JSON or null).
struct Box {
    // Spliced into the INSERT inside quotes. The photos below use to_review, validated and
    // rejected.
    const char* state;
    // Goes into rtdetr_confidence. It is separate from the confidence inside the candidates: A04's
    // box stands at 0.9 while its candidate label has 0.7.
    double confidence;
    // A null pointer becomes SQL NULL. Other text is put between single quotes without escaping,
    // so it must hold no apostrophe.
    const char* candidates;
};
struct Photo {
    // The key shared by both databases: photo_rows stores it as images.lr_id, write_catalog as
    // Adobe_images.id_global.
    const char* lr_id;
    // Each inner list is one path, so A05 has a single keyword two levels deep, while A06 has two
    // separate top-level keywords. An empty outer list, as in A11, means a photo without keywords.
    std::vector<std::vector<std::string>> keywords;
    std::vector<Box> boxes;
};

// The three strings differ in their confidence alone, which lets a photo sit on either side of the
// check's limit. The label joins the scientific name and the common name from kBirds, so a change
// to those rows has to be repeated here.
inline const char* kCrow95 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.95}])J";
inline const char* kCrow90 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.9}])J";
inline const char* kCrow70 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.7}])J";

// The list is built on the first call and the same object is handed out afterwards, so the
// reference stays valid for the whole run. Order matters: both writers number the photos by
// position, which makes A03 image 3 in the database and in the catalog file. Adding a photo or a
// box can shift the totals that the process test expects.
inline const std::vector<Photo>& photos() {
    static const std::vector<Photo> p = {
        {"A01", {{"Birds", "Carrion Crow"}}, {{"to_review", 0.9, kCrow95}}},
        {"A02", {{"Passer domesticus", "male"}}, {{"to_review", 0.9, nullptr}}},
        {"A03", {{"Corvus frugilegus"}}, {{"to_review", 0.9, kCrow90}}},  // the detection contradicts
        {"A04", {{"Corvus frugilegus"}}, {{"to_review", 0.9, kCrow70}}},  // too unsure to contradict
        {"A05", {{"Places", "Camargue"}}, {{"to_review", 0.9, kCrow95}}},
        {"A06", {{"Carrion Crow"}, {"Corvus frugilegus"}}, {{"to_review", 0.9, nullptr}}},
        {"A07", {{"Carrion Crow"}}, {{"to_review", 0.9, nullptr}, {"to_review", 0.8, nullptr}}},
        {"A08", {{"Carrion Crow"}}, {{"to_review", 0.9, kCrow95}, {"to_review", 0.2, nullptr}}},
        {"A09", {{"Carrion Crow"}}, {{"validated", 0.9, nullptr}}},
        {"A10", {{"Carrion Crow"}}, {{"to_review", 0.2, nullptr}}},
        {"A11", {}, {{"to_review", 0.9, kCrow95}}},
        {"A12", {{"Garden", "Passer domesticus"}}, {{"to_review", 0.9, nullptr}}},  // the thesaurus says crow
        {"A13", {{"Yard", "Passer domesticus"}}, {{"to_review", 0.9, nullptr}}},    // an unresolved leaf
        {"A14", {{"Carrion Crow"}}, {{"rejected", 0.9, nullptr}}},
    };
    return p;
}

// The schema text has to come first, since kBirds inserts into the tables it creates.
inline std::string taxonomy_sql() { return quillo_test::read_schema("taxonomy_schema.sql") + kBirds; }

// The INSERTs of the photos and their boxes under `catalog` (ids from 1).
inline std::vector<std::string> photo_rows(const std::string& catalog) {
    std::vector<std::string> out;
    // The box counter runs on across photos and is not reset, because detections.id must be unique
    // in the table. A07, the seventh photo, gets boxes 7 and 8, so A08 starts at box 9.
    std::int64_t image = 0, det = 0;
    for (const auto& p : photos()) {
        ++image;
        // The image row goes in ahead of its boxes, so a caller who runs the statements in order
        // has the image in place before a detection refers to it.
        out.push_back(fmt::format("INSERT INTO images (id, lr_id, catalog) VALUES ({}, '{}', '{}')", image, p.lr_id, catalog));
        for (const auto& b : p.boxes)
            out.push_back(fmt::format("INSERT INTO detections (id, image_id, state, rtdetr_confidence, candidates) "
                                      "VALUES ({}, {}, '{}', {}, {})",
                                      ++det, image, b.state, b.confidence,
                                      b.candidates ? "'" + std::string(b.candidates) + "'" : "NULL"));
    }
    return out;
}

// The catalog file: a nameless top keyword, each photo's paths under it.
inline void write_catalog(const std::filesystem::path& catalog_file) {
    // ASSERT_* leaves this function by a plain return, which is why it returns void. A caller
    // carries on after a failure here unless it checks for one.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_file.c_str(), &db), SQLITE_OK);
    // The tables are created without IF NOT EXISTS, so the target must be a fresh file. Keyword 1
    // is the nameless top that every path hangs from.
    std::string sql =
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global);"
        "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name);"
        "CREATE TABLE AgLibraryKeywordImage (image INTEGER, tag INTEGER);"
        "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL);";
    // The key is the whole path rather than the name, so equal names under different parents stay
    // apart: "Carrion Crow" under "Birds" (A01) and at the top level (A06) become two rows, while
    // A03 and A04 share one.
    std::map<std::vector<std::string>, int> ids;  // a keyword by its path
    // Keyword ids start at 2 because the nameless top keyword already has 1.
    int next = 2, image = 0;
    for (const auto& p : photos()) {
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, '{}');", ++image, p.lr_id);
        for (const auto& path : p.keywords) {
            int parent = 1;
            std::vector<std::string> prefix;
            for (const auto& name : path) {
                prefix.push_back(name);
                // emplace leaves a known path as it is, and next advances just for a new one. A01
                // creates Birds as 2 and Carrion Crow as 3 with parent 2; A02 goes on with 4 and
                // 5.
                auto [it, added] = ids.emplace(prefix, next);
                if (added) sql += fmt::format("INSERT INTO AgLibraryKeyword VALUES ({}, {}, '{}');", next++, parent, name);
                // Right for both cases: the iterator points at the new entry or at the one found
                // earlier.
                parent = it->second;
            }
            // After the loop parent holds the last keyword of the path, and that one alone is
            // linked to the photo. A02 is therefore tagged with "male", and its species can be
            // found just by walking up to the parent.
            sql += fmt::format("INSERT INTO AgLibraryKeywordImage VALUES ({}, {});", image, parent);
        }
    }
    // One call runs the whole script and stops at the first statement that fails. The message is
    // read from the handle, so closing has to wait until after this check.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace kwfix
