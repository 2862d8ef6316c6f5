// A tiny taxonomy (and distribution) database built from the real schema
// files, for the taxonomy tests.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/support/atomic_file.h"
#include "core/db/duckdb.h"

namespace quillo_test {

// Writes small DuckDB files that taxonomy tests can then open by path. SQL text flows one way: a
// schema is read from the source tree, fixed rows are appended to it, and the whole string runs in
// one go on a file in the caller's directory. The taxonomy file comes first, and the distribution
// file follows only on request. Nothing is returned, so problems show up only as recorded
// GoogleTest failures. A failed step does not stop the calling test by itself, so these helpers
// must run inside a test or its SetUp.
inline std::string read_schema(const char* name) {
    auto r = quillo_core::read_file(std::filesystem::path(QUILLO_SOURCE_DIR) / "tools" / name);
    // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros contain a plain
    // return, so they would not compile in a function that returns a string.
    if (!r) ADD_FAILURE() << "cannot read tools/" << name;
    // A file that could not be read yields an empty schema, so the caller's appended INSERT
    // statements then find no tables in a new database and a second failure follows. The first
    // message is the one that names the cause.
    return r ? std::string(r->begin(), r->end()) : std::string();
}

// Runs all of sql on the database at file through one connection that lives only for this call.
// The return type must stay void because of the ASSERT macros. They leave this function only: the
// caller continues with its next statement, and a test that must stop there has to check
// HasFatalFailure.
inline void run_sql_file(const std::filesystem::path& file, const std::string& sql) {
    auto db = quillo_core::db::Database::open(file.string());
    // Has to come before the dereference of db below, since a failed open holds an error and no
    // database.
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = quillo_core::db::Connection::open(*db);
    ASSERT_TRUE(c);
    // One call carries many statements, the schema followed by the inserts, so exec must accept a
    // whole script. The locals are destroyed in reverse order: result, connection, then database,
    // all before the caller goes on to open the same path.
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().to_string();
}

// Lineage: Animalia > Chordata > {Aves, Mammalia} ...
inline constexpr const char* kFixtureData = R"SQL(
INSERT INTO taxonomy_build VALUES ('version', 'fix-1'), ('built_at', '2026-12-17'), ('git_commit', 'abc');
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (1, 'Animalia', 'kingdom', NULL, 'Animalia', NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (2, 'Chordata', 'phylum', 1, 'Animalia', 'Chordata', NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (3, 'Aves', 'class', 2, 'Animalia', 'Chordata', 'Aves', NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (4, 'Accipitriformes', 'Order', 3, 'Animalia', 'Chordata', 'Aves', 'Accipitriformes', NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (5, 'Accipitridae', 'family', 4, 'Animalia', 'Chordata', 'Aves', 'Accipitriformes', 'Accipitridae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (6, 'Haliaeetus', 'genus', 5, 'Animalia', 'Chordata', 'Aves', 'Accipitriformes', 'Accipitridae', 'Haliaeetus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (7, 'Haliaeetus leucocephalus', 'species', 6, 'Animalia', 'Chordata', 'Aves', 'Accipitriformes', 'Accipitridae', 'Haliaeetus', 'leucocephalus', false, 'LC', 'accepted', 'wn', 100),
 (8, 'Mammalia', 'class', 2, 'Animalia', 'Chordata', 'Mammalia', NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (9, 'Carnivora', 'order', 8, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (10, 'Canidae', 'family', 9, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Canidae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (11, 'Canis', 'genus', 10, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Canidae', 'Canis', NULL, false, NULL, 'accepted', 'wn', NULL),
 (12, 'Canis familiaris', 'species', 11, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Canidae', 'Canis', 'familiaris', false, NULL, 'accepted', 'wn', 101),
 (13, 'Canis lupus', 'species', 11, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Canidae', 'Canis', 'lupus', false, 'LC', 'accepted', 'wn', 102),
 (14, 'Felidae', 'family', 9, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Felidae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (15, 'Felis', 'genus', 14, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Felidae', 'Felis', NULL, false, NULL, 'accepted', 'wn', NULL),
 (16, 'Felis catus', 'species', 15, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Felidae', 'Felis', 'catus', false, NULL, 'accepted', 'wn', 103),
 (17, 'Parus', 'genus', 18, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Parus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (18, 'Paridae', 'family', 19, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (19, 'Passeriformes', 'order', 3, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (20, 'Parus major', 'species', 17, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Parus', 'major', false, 'LC', 'accepted', 'wn', NULL),
 (21, 'Parus oldus', 'species', 17, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Parus', 'oldus', false, NULL, 'synonym', 'bioclip', 105),
 (23, 'Aus splitus', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Aus', 'splitus', false, NULL, 'accepted', 'bioclip', 106),
 (24, 'Aus one', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Aus', 'one', false, NULL, 'accepted', 'wn', 108),
 (25, 'Aus two', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Aus', 'two', false, NULL, 'accepted', 'wn', NULL),
 (26, 'Aus', 'genus', 18, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Aus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (27, 'Homo nymus', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Aus', 'nymus', false, NULL, 'accepted', 'wn', 107),
 (28, 'Orcinus orca', 'species', 8, 'Animalia', 'Chordata', 'Mammalia', NULL, NULL, 'Orcinus', 'orca', true, 'DD', 'accepted', 'wn', 109),
 (29, 'Paridae', 'genus', 18, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 'synonym', 'wn', NULL);
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type) VALUES
 ('Parus oldus', 20, 'certain', 'moved'),
 ('Parus veterus', 20, 'certain', 'moved'),
 ('Homo nymus', 24, 'probable', 'homonym'),
 ('Homo nymus', 25, 'probable', 'homonym'),
 ('Orcinus orca', 13, 'probable', 'lumped');
INSERT INTO taxon_splits (legacy_node_id, candidate_node_id, is_nominate) VALUES (23, 25, false), (23, 24, true);
INSERT INTO locales VALUES
 ('en', 'English', NULL, 100, true), ('fr', 'Français', NULL, 50, true), ('de', 'Deutsch', NULL, 40, false),
 ('pt', 'Português', NULL, 10, false), ('pt-BR', 'Português (Brasil)', 'pt', 20, false),
 ('en-GB', 'English (UK)', 'en', 5, false);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (1, 7, 'bald eagle', 'en', 'ebird', NULL, true, true),
 (2, 7, 'Bald Eagle', 'en', 'inat', 1, false, true),
 (3, 7, 'Pygargue &#224; t&#xea;te blanche', 'fr', 'wikimedia', NULL, false, true),
 (4, 7, 'Pygargue à tête blanche', 'fr', 'inat', NULL, false, true),
 (5, 7, 'Weißkopfseeadler', 'de', 'inat', NULL, false, true),
 (6, 20, 'Great Tit', 'en', 'ebird', NULL, true, true),
 (7, 20, 'Chapim-real', 'pt-BR', 'inat', NULL, false, true),
 (8, 12, 'Dog', 'en', 'inat', NULL, false, true),
 (9, 16, 'Cat', 'en', 'inat', NULL, false, true),
 (10, 16, 'Felis catus', 'en', 'bioclip', NULL, false, true),
 (11, 13, 'Canis familiaris', 'en', 'inat', NULL, false, true),
 (12, 7, 'Lesser&nbsp;Eagle', 'en-GB', 'manual', NULL, false, true),
 (13, 28, 'Orca', 'EN', 'inat', NULL, false, true);
INSERT INTO bioclip_catalog (catalog_id, genus, species_epithet, common_name) VALUES (100, 'Haliaeetus', 'leucocephalus', 'Bald Eagle'), (101, 'Canis', 'familiaris', ''),
 (109, 'Orcinus', 'orca', 'Killer Whale');
)SQL";

// Builds taxonomy.duckdb (and geo.duckdb when `geo_version` is not empty)
// in `dir`. `geo_version` "-" writes a distribution file without version.
inline void make_taxonomy_fixture(const std::filesystem::path& dir, const std::string& geo_version = "",
                                  bool geo_places = true) {
    // The schema must precede the rows, which insert into its tables. Since read_schema returns a
    // std::string, the plus appends the raw literal.
    run_sql_file(dir / "taxonomy.duckdb", read_schema("taxonomy_schema.sql") + kFixtureData);
    // With no version asked for there is no geo.duckdb at all, and geo_places has no effect.
    if (geo_version.empty()) return;
    std::string geo = read_schema("geo_schema.sql");
    // Drops the table after the schema has created it, giving a distribution file that has cells
    // but no places table.
    if (!geo_places) geo += "DROP TABLE geo_places;";
    // The taxonomy rows carry version 'fix-1', so a caller can pass that same text for a matching
    // pair of files or another text for a mismatch. With "-" this row is left out, while the cells
    // are still written.
    if (geo_version != "-") geo += "INSERT INTO geo_meta VALUES ('taxonomy_version', '" + geo_version + "');";
    // Bald eagle around Vancouver (49 N, 123 W) and on 0/0 (never counted);
    // Canis lupus in Europe; split member 'Aus two' near Vancouver too.
    auto key = [](int lat, int lon) { return std::to_string((lat + 90) * 361 + (lon + 180)); };
    // A key is a row of 361 longitudes per degree of latitude, so -180 and 180 both fit without
    // running into the next row. For example, key(49, -123) is 139 * 361 + 57 = 50236, and the
    // literal 32670 is key(0, 0) = 90 * 361 + 180. Node 16 gets keys 32849 and 32490, neighbours
    // across the date line although 359 apart as numbers. Of the two split candidates of node 23,
    // only 25 lies near Vancouver; 24 sits at 10, 10.
    geo += "INSERT INTO geo_cells VALUES (7, " + key(49, -124) + ", 3), (7, " + key(49, -123) + ", 2), (7, " +
           key(48, -123) + ", 1), (7, 32670, 9), (13, " + key(48, 2) + ", 5), (25, " + key(49, -123) +
           ", 1), (24, " + key(10, 10) + ", 1), (16, " + key(0, 179) + ", 1), (16, " + key(0, -180) + ", 1);";
    // Needs the same condition as the DROP above, because an insert into the dropped table would
    // fail the script. The rows include a close pair (Vancouver and Kitsilano), two names that
    // differ only by an accent, one with NULLs, and Suva and Taveuni on opposite sides of the date
    // line: 178.44 and -179.9 are 1.66 degrees apart, not 358.34.
    if (geo_places)
        geo += "INSERT INTO geo_places VALUES ('Vancouver', 49.25, -123.12, 'CA', 600000, 'PPL'),"
               " ('Kitsilano', 49.27, -123.16, 'CA', 40000, 'PPLX'), ('Paris', 48.85, 2.35, 'FR', 2100000, 'PPLC'),"
               " ('Pâris', 10.0, 10.0, 'XX', NULL, NULL), ('Suva', -18.14, 178.44, 'FJ', 77000, 'PPLC'),"
               " ('Taveuni', -16.8, -179.9, 'FJ', 9000, 'PPL');";
    run_sql_file(dir / "geo.duckdb", geo);
}

}  // namespace quillo_test
