// The small taxonomy of taxonomy_fixture.h with what the name look-ups
// need on top: former names of every kind (moves, genus swaps, ambiguous
// swaps, old names that are still accepted), regional forms, names in
// several languages and scripts, a family's common name, foxes for the
// search ranking, and herons for the picker.
#pragma once

#include <filesystem>
#include <string>

#include "core/taxonomy/taxonomy_fixture.h"

namespace quillo_test {

// Rows use fixed ids from 101 up and hang on parents such as 18, 13 and 3 that the base data must
// already have inserted. Several rows clash on purpose. 'Parus ater' points at both 103 and 104,
// so that name has no single successor. 'Parus palustris' is a node of its own (105, status
// synonym) and also a synonym row leading to 106. 'Vulpes vulpes' is listed as a former name of
// node 120, which already bears it. 'Blaumeise' is a synonym row for 20 but a German common name
// of 101. Changing one such row can quietly empty a test case.
inline constexpr const char* kNamesData = R"SQL(
INSERT INTO nodes (id, scientific_name, rank, parent_id, "order", family, genus, species_epithet, taxon_status,
                   authority, extinction) VALUES
 (101, 'Cyanistes caeruleus', 'species', 18, 'Passeriformes', 'Paridae', 'Cyanistes', 'caeruleus', 'accepted', 'wn', NULL),
 (103, 'Periparus ater', 'species', 18, 'Passeriformes', 'Paridae', 'Periparus', 'ater', 'accepted', 'wn', NULL),
 (104, 'Pardaliparus ater', 'species', 18, 'Passeriformes', 'Paridae', 'Pardaliparus', 'ater', 'accepted', 'wn', NULL),
 (105, 'Parus palustris', 'species', 17, 'Passeriformes', 'Paridae', 'Parus', 'palustris', 'synonym', 'wn', NULL),
 (106, 'Poecile palustris', 'species', 18, 'Passeriformes', 'Paridae', 'Poecile', 'palustris', 'accepted', 'wn', NULL),
 (107, 'Poecile montanus', 'species', 18, 'Passeriformes', 'Paridae', 'Poecile', 'montanus', 'accepted', 'wn', NULL),
 (111, 'Canis lupus arctos', 'subspecies', 13, 'Carnivora', 'Canidae', 'Canis', 'lupus', 'accepted', 'wn', NULL),
 (120, 'Vulpes vulpes', 'species', 123, 'Carnivora', 'Canidae', 'Vulpes', 'vulpes', 'accepted', 'wn', NULL),
 (121, 'Vulpes corsac', 'species', 123, 'Carnivora', 'Canidae', 'Vulpes', 'corsac', 'accepted', 'wn', NULL),
 (122, 'Vulpes zerda', 'species', 123, 'Carnivora', 'Canidae', 'Vulpes', 'zerda', 'accepted', 'wn', NULL),
 (123, 'Vulpes', 'genus', 10, 'Carnivora', 'Canidae', 'Vulpes', NULL, 'accepted', 'wn', NULL),
 (124, 'Vulpes vulpes crucigera', 'subspecies', 120, 'Carnivora', 'Canidae', 'Vulpes', 'vulpes', 'accepted', 'wn', NULL),
 (125, 'Vulpes antiqua', 'species', 123, 'Carnivora', 'Canidae', 'Vulpes', 'antiqua', 'accepted', 'wn', 'prehistoric'),
 (126, 'Vulpes bengalensis', 'species', 123, 'Carnivora', 'Canidae', 'Vulpes', 'bengalensis', 'synonym', 'wn', NULL),
 (127, 'Pteropus giganteus', 'species', 9, 'Chiroptera', 'Pteropodidae', 'Pteropus', 'giganteus', 'accepted', 'wn', NULL),
 (130, 'Ardea cinerea', 'species', 3, 'Pelecaniformes', 'Ardeidae', 'Ardea', 'cinerea', 'accepted', 'wn', NULL);
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type) VALUES
 ('Parus caeruleus', 101, 'probable', 'swap'),
 ('Parus cyanus', 101, 'probable', 'swap'),
 ('Parus major', 101, 'probable', 'swap'),
 ('Parus ater', 103, 'probable', 'swap'),
 ('Parus ater', 104, 'probable', 'swap'),
 ('Parus palustris', 106, 'probable', 'swap'),
 ('Parus montanus', 107, 'ambiguous', 'swap'),
 ('Blaumeise', 20, 'probable', 'moved'),
 ('Canis vulpes', 120, 'certain', 'moved'),
 ('Canis alopex', 120, 'certain', 'moved'),
 ('Vulpes vulpes', 120, 'certain', 'moved'),
 ('Vulpes corsac', 121, 'certain', 'moved'),
 ('Aus unus', 24, 'certain', 'moved');
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (101, 101, 'Eurasian Blue Tit', 'en', 'ebird', NULL, true, true),
 (102, 101, 'Mésange bleue', 'fr', 'inat', NULL, false, true),
 (103, 101, 'Blaumeise', 'de', 'inat', NULL, false, true),
 (104, 20, 'Kohlmeise', 'de', 'inat', NULL, false, true),
 (105, 21, 'kohlmeise', 'de', 'inat', NULL, false, true),
 (106, 20, 'シジュウカラ', 'ja', 'inat', NULL, false, true),
 (107, 7, 'ハクトウワシ', 'ja', 'inat', NULL, false, true),
 (108, 18, 'Tits and Chickadees', 'en', 'inat', NULL, false, true),
 (109, 111, 'Arctic Wolf', 'en', 'inat', NULL, false, true),
 (120, 120, 'Red Fox', 'en', 'ebird', NULL, true, true),
 (121, 120, 'Renard roux', 'fr', 'inat', NULL, false, true),
 (122, 120, 'Zorro', 'es', 'inat', NULL, false, true),
 (123, 121, 'Corsac Fox', 'en', 'ebird', NULL, true, true),
 (124, 121, 'Red fox cousin', 'en', 'inat', NULL, false, true),
 (125, 121, 'Renard roux corsac', 'de', 'inat', NULL, false, true),
 (126, 121, 'Zorro', 'es', 'eol', NULL, false, true),
 (127, 122, 'Fennec', 'en', 'ebird', NULL, true, true),
 (128, 123, 'Foxes', 'en', 'inat', NULL, false, true),
 (129, 127, 'Flying Foxes', 'en', 'ebird', NULL, true, true),
 (130, 130, 'Grey Heron', 'en', 'ebird', NULL, true, true),
 (131, 130, 'Great Grey Heron', 'fr', 'inat', NULL, false, true),
 (132, 130, 'Héron cendré', 'fr', 'wikimedia', NULL, true, true);
CREATE TABLE regional_forms (id BIGINT, species_node_id BIGINT, trinomial VARCHAR, epithet VARCHAR,
                             is_nominate BOOLEAN);
CREATE TABLE regional_form_names (form_id BIGINT, name VARCHAR, language VARCHAR);
INSERT INTO regional_forms VALUES
 (1, 7, 'Haliaeetus leucocephalus leucocephalus', 'leucocephalus', true),
 (2, 7, 'Haliaeetus leucocephalus washingtoniensis', 'washingtoniensis', false),
 (3, 21, 'Parus oldus oldus', 'oldus', false);
INSERT INTO regional_form_names VALUES (2, 'Northern Bald Eagle', 'en'), (2, 'Great Tit', 'en'),
 (1, 'Southern Bald Eagle', 'en'), (3, 'Old Tit', 'en');
)SQL";

// Builds taxonomy.duckdb in `dir`; `extra` runs last (cases of one test).
inline void make_names_fixture(const std::filesystem::path& dir, const std::string& extra = "") {
    // The order of the sum matters: the schema creates the tables, the base data supplies the
    // parent nodes, the names data refers to them, and `extra` can then update or delete rows of
    // either. The names data creates the two regional form tables without IF NOT EXISTS, so a
    // second run into the same database file fails; give each call a fresh `dir`. The names data
    // ends with a semicolon, so `extra` can start straight with a statement.
    run_sql_file(dir / "taxonomy.duckdb", read_schema("taxonomy_schema.sql") + kFixtureData + kNamesData + extra);
}

}  // namespace quillo_test
