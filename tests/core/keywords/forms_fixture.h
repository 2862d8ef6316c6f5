// A small taxonomy for the keyword tests of forms, dogs, thesaurus paths and
// subject records: fifteen species of birds and mammals with names in
// English, French and German, the wolf (which the classifier's dog label
// lives under) with the dog as one of its forms, regional forms with and
// without names, a species renamed since the classifier's catalogue, and a
// bird with banding codes among its English names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"

namespace quillo_test {

// Rows are tied by number, so changing an id means changing it wherever it is used. For example,
// form 2 hangs on node 58, Cygnus columbianus, and its names are the rows starting with 2 in the
// last insert. Forms 3 and 6 have no names on purpose: tests rely on them as known but nameless.
// Form 8 carries the same English name as its species, "Gray Wolf". Parus caeruleus is both a
// synonym node and an entry leading to node 55, whose form 5 can then be reached by the former
// name. Doubled quotes are SQL escapes.
inline constexpr const char* kFormsTaxonomy = R"SQL(
INSERT INTO taxonomy_build VALUES ('version', 'forms-1');
INSERT INTO nodes (id, scientific_name, rank, parent_id, taxon_status) VALUES
 (1, 'Animalia', 'kingdom', NULL, 'accepted'),
 (2, 'Chordata', 'phylum', 1, 'accepted'),
 (3, 'Aves', 'class', 2, 'accepted'),
 (4, 'Mammalia', 'class', 2, 'accepted'),
 (10, 'Passeriformes', 'order', 3, 'accepted'),
 (11, 'Anseriformes', 'order', 3, 'accepted'),
 (12, 'Pelecaniformes', 'order', 3, 'accepted'),
 (13, 'Carnivora', 'order', 4, 'accepted'),
 (20, 'Corvidae', 'family', 10, 'accepted'),
 (21, 'Turdidae', 'family', 10, 'accepted'),
 (22, 'Muscicapidae', 'family', 10, 'accepted'),
 (23, 'Paridae', 'family', 10, 'accepted'),
 (24, 'Anatidae', 'family', 11, 'accepted'),
 (25, 'Ardeidae', 'family', 12, 'accepted'),
 (26, 'Canidae', 'family', 13, 'accepted'),
 (27, 'Felidae', 'family', 13, 'accepted'),
 (30, 'Ptilostomus', 'genus', 20, 'accepted'),
 (31, 'Corvus', 'genus', 20, 'accepted'),
 (32, 'Turdus', 'genus', 21, 'accepted'),
 (33, 'Erithacus', 'genus', 22, 'accepted'),
 (34, 'Parus', 'genus', 23, 'accepted'),
 (35, 'Cyanistes', 'genus', 23, 'accepted'),
 (36, 'Anas', 'genus', 24, 'accepted'),
 (37, 'Cygnus', 'genus', 24, 'accepted'),
 (38, 'Ardea', 'genus', 25, 'accepted'),
 (39, 'Canis', 'genus', 26, 'accepted'),
 (40, 'Vulpes', 'genus', 26, 'accepted'),
 (41, 'Felis', 'genus', 27, 'accepted'),
 (50, 'Ptilostomus afer', 'species', 30, 'accepted'),
 (51, 'Corvus corone', 'species', 31, 'accepted'),
 (52, 'Turdus merula', 'species', 32, 'accepted'),
 (53, 'Erithacus rubecula', 'species', 33, 'accepted'),
 (54, 'Parus major', 'species', 34, 'accepted'),
 (55, 'Cyanistes caeruleus', 'species', 35, 'accepted'),
 (56, 'Parus caeruleus', 'species', 34, 'synonym'),
 (57, 'Anas platyrhynchos', 'species', 36, 'accepted'),
 (58, 'Cygnus columbianus', 'species', 37, 'accepted'),
 (59, 'Cygnus olor', 'species', 37, 'accepted'),
 (60, 'Ardea cinerea', 'species', 38, 'accepted'),
 (61, 'Ardea alba', 'species', 38, 'accepted'),
 (62, 'Canis lupus', 'species', 39, 'accepted'),
 (63, 'Canis aureus', 'species', 39, 'accepted'),
 (64, 'Vulpes vulpes', 'species', 40, 'accepted'),
 (65, 'Felis catus', 'species', 41, 'accepted');
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type) VALUES
 ('Parus caeruleus', 55, 'certain', 'moved');
INSERT INTO locales VALUES
 ('en', 'English', NULL, 100, true), ('fr', 'Français', NULL, 50, true), ('de', 'Deutsch', NULL, 40, true),
 ('de-CH', 'Deutsch (Schweiz)', 'de', 5, false), ('pt', 'Português', NULL, 10, false);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred) VALUES
 (1, 50, 'Piapiac', 'en', 'ebird', 1, true),
 (2, 52, 'Eurasian Blackbird', 'en', 'ebird', 1, true),
 (3, 52, 'Merle noir', 'fr', 'inat', 1, true),
 (4, 52, 'Amsel', 'de', 'inat', 1, true),
 (5, 53, 'European Robin', 'en', 'ebird', 1, true),
 (6, 53, 'Robin', 'en', 'inat', 2, false),
 (7, 53, 'EURO', 'en', 'banding', 3, false),
 (8, 53, 'Rougegorge familier', 'fr', 'inat', 1, true),
 (9, 53, 'Rotkehlchen', 'de', 'inat', 1, true),
 (10, 54, 'Great Tit', 'en', 'ebird', 1, true),
 (11, 54, 'GRETI', 'en', 'banding', 2, false),
 (12, 54, 'Greti', 'en', 'inat', 3, false),
 (13, 54, 'great tit', 'en', 'wiki', 4, false),
 (14, 54, 'Mésange charbonnière', 'fr', 'inat', 1, true),
 (15, 55, 'Eurasian Blue Tit', 'en', 'ebird', 1, true),
 (16, 55, 'Blue Tit', 'en', 'inat', 2, false),
 (17, 55, 'Mésange bleue', 'fr', 'inat', 1, true),
 (18, 57, 'Mallard', 'en', 'ebird', 1, true),
 (19, 57, 'Canard colvert', 'fr', 'inat', 1, true),
 (20, 58, 'Tundra Swan', 'en', 'ebird', 1, true),
 (21, 58, 'Cygne siffleur', 'fr', 'inat', 1, true),
 (22, 60, 'Grey Heron', 'en', 'ebird', 1, true),
 (23, 60, 'Héron cendré', 'fr', 'inat', 1, true),
 (24, 60, 'Graureiher', 'de', 'inat', 1, true),
 (25, 62, 'Gray Wolf', 'en', 'ebird', 1, true),
 (26, 62, 'Grey Wolf', 'en', 'inat', 2, false),
 (27, 62, 'Loup gris', 'fr', 'inat', 1, true),
 (28, 62, 'Wolf', 'de', 'inat', 1, true),
 (29, 64, 'Red Fox', 'en', 'ebird', 1, true),
 (30, 65, 'Domestic Cat', 'en', 'inat', 1, true),
 (31, 24, 'Ducks, Geese and Swans', 'en', 'inat', 1, true);
INSERT INTO regional_forms VALUES
 (1, 58, 'Cygnus columbianus columbianus', 'columbianus', true, NULL, NULL, NULL),
 (2, 58, 'Cygnus columbianus bewickii', 'bewickii', false, NULL, NULL, NULL),
 (3, 62, 'Canis lupus familiaris', 'familiaris', false, NULL, NULL, NULL),
 (4, 62, 'Canis lupus arctos', 'arctos', false, NULL, NULL, NULL),
 (5, 55, 'Cyanistes caeruleus ogliastrae', 'ogliastrae', false, NULL, NULL, NULL),
 (6, 52, 'Turdus merula azorensis', 'azorensis', false, NULL, NULL, NULL),
 (7, 57, 'Anas platyrhynchos conboschas', 'conboschas', false, NULL, NULL, NULL),
 (8, 62, 'Canis lupus lupus', 'lupus', true, NULL, NULL, NULL);
INSERT INTO regional_form_names VALUES
 (1, 'en', 'Whistling Swan', true, 'ebird', 1),
 (2, 'en', 'Bewick''s Swan', true, 'ebird', 1),
 (2, 'de', 'Zwergschwan', true, 'inat', 1),
 (4, 'en', 'Arctic Wolf', true, 'inat', 1),
 (4, 'fr', 'Loup arctique', true, 'inat', 1),
 (5, 'en', 'Sardinian Blue Tit', true, 'inat', 1),
 (7, 'en', 'Greenland Mallard', true, 'inat', 1),
 (7, 'en', 'Mallard', false, 'wiki', 2),
 (8, 'en', 'Gray Wolf', true, 'inat', 1);
)SQL";

// Builds taxonomy.duckdb in `dir` (`extra` runs last) and opens it.
inline std::optional<quillo_core::taxonomy::TaxonomyDb> open_forms_taxonomy(const std::filesystem::path& dir,
                                                                             const std::string& extra = "") {
    // The order of the joined SQL matters: the two schemas create the tables, the fixture's rows
    // fill them, and `extra` then changes the finished database. This lets a test drop the form
    // tables to imitate a taxonomy without them, or add rows that refer to existing ids. The file
    // name is fixed, so a second taxonomy open at the same time needs another directory.
    run_sql_file(dir / "taxonomy.duckdb", read_schema("taxonomy_schema.sql") + read_schema("regional_forms_schema.sql") +
                                              kFormsTaxonomy + extra);
    // The database is written first and opened afterwards through the same class that the keyword
    // code uses, so the tests read it by the ordinary route and not through the connection that
    // built it.
    auto t = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
    if (!t) {
        // A fatal assertion cannot be used here, because it returns without a value and this
        // function has to return one. The failure is recorded with its reason and the caller gets
        // an empty optional, which it must check before using the taxonomy; SetUp in the dog and
        // form tests does so with a fatal assertion.
        ADD_FAILURE() << t.error().to_string();
        return std::nullopt;
    }
    // Moves the opened taxonomy out of the result and into the returned optional, so the caller
    // becomes its owner and decides how long it stays open. The directory that holds its file has
    // to last at least as long.
    return std::move(*t);
}

}  // namespace quillo_test
