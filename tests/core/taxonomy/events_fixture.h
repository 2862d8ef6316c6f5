// The fixture taxonomy with a recorded history: dated renames with their
// sources, homonyms, splits into one, two and three members (decidable by
// the place or not, recorded by one source or two), cross-references to the
// naturalist sites, data sources and regional forms.
//
// Identifiable levels it gives (catalog species in brackets):
//   core         7 [100], 12 [101], 13 [102], 16 [103], 24 [108] (also a
//                candidate of the split of 23), 27 [107], 28 [109]
//   former_name  20 (rename of 21 [105]), 48 (only member of 47 [302])
//   by_location  41, 42, 43 (split of 40 [300], the place decides)
//   candidate    25 (split of 23 [106]), 45, 46 (split of 44 [301])
//   none         21, 23, 40, 44, 47, 50, 51, 52
#pragma once

#include <filesystem>

#include "core/taxonomy/taxonomy_fixture.h"

namespace quillo_test {

// This script gives the base taxonomy a recorded history and must run on a database that already
// holds the base tables and rows. Its order matters: the UPDATE that marks "Parus veterus" as
// avibase runs before the INSERT of a second "Parus veterus" row from ioc, or it would overwrite
// that row's source too. Split 40 lists member 42 before the nominate 41, so insertion order
// differs from nominate-first order. It creates regional_forms and regional_form_names itself,
// with fewer columns than the rows in kFormsData need, so the two scripts cannot share a database.
inline constexpr const char* kEventsData = R"SQL(
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (40, 'Bus triplex', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Bus', 'triplex', false, NULL, 'accepted', 'x', 300),
 (41, 'Bus alpha', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Bus', 'alpha', false, NULL, 'accepted', 'x', NULL),
 (42, 'Bus beta', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Bus', 'beta', false, NULL, 'accepted', 'x', NULL),
 (43, 'Bus gamma', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Bus', 'gamma', false, NULL, 'accepted', 'x', NULL),
 (44, 'Cus duplex', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Cus', 'duplex', false, NULL, 'accepted', 'x', 301),
 (45, 'Cus east', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Cus', 'east', false, NULL, 'accepted', 'x', NULL),
 (46, 'Cus west', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Cus', 'west', false, NULL, 'accepted', 'x', NULL),
 (47, 'Dus solus', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Dus', 'solus', false, NULL, 'accepted', 'x', 302),
 (48, 'Dus novus', 'species', 26, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Dus', 'novus', false, NULL, 'accepted', 'x', NULL),
 (50, '  felis CATUS ', 'species', 15, 'Animalia', 'Chordata', 'Mammalia', 'Carnivora', 'Felidae', 'Felis', 'catus', false, NULL, NULL, NULL, NULL),
 (51, 'Eus capitalis', 'species', 26, 'Animalia', 'Chordata', 'AVES', NULL, NULL, 'Eus', 'capitalis', false, NULL, 'accepted', 'x', NULL),
 (52, 'Eus longus', 'species', 26, 'Animalia', 'Chordata', 'Avesque', NULL, NULL, 'Eus', 'longus', false, NULL, 'accepted', 'x', NULL);
UPDATE taxon_synonyms SET source = 'inat_taxon_change', source_ref = '9001', committed_on = DATE '2023-05-01'
 WHERE synonym_name = 'Parus oldus';
UPDATE taxon_synonyms SET source = 'avibase', source_ref = 'AV-1', committed_on = DATE '2021-01-01'
 WHERE synonym_name = 'Parus veterus';
UPDATE taxon_synonyms SET source = 'clements' WHERE synonym_name IN ('Homo nymus', 'Orcinus orca');
UPDATE taxon_splits SET source = 'clements', source_ref = 'v2022' WHERE legacy_node_id = 23;
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type, source, source_ref, committed_on) VALUES
 ('Parus veterus', 20, 'probable', 'moved', 'ioc', 'IOC-15', DATE '2025-01-01'),
 ('Dup name', 41, 'certain', 'moved', 'clements', NULL, NULL),
 ('Dup name', 42, 'certain', 'moved', 'clements', NULL, NULL),
 ('Dup name', 43, 'certain', 'moved', 'clements', NULL, NULL),
 ('Solo nym', 16, 'probable', 'homonym', 'clements', NULL, NULL);
INSERT INTO taxon_splits (legacy_node_id, candidate_node_id, is_nominate, source, source_ref, committed_on) VALUES
 (40, 42, false, 'inat_taxon_change', '12345', DATE '2024-03-01'),
 (40, 41, true, 'inat_taxon_change', '12345', DATE '2024-03-01'),
 (40, 43, false, 'inat_taxon_change', '12345', DATE '2024-03-01'),
 (44, 45, true, 'ebird_split', NULL, DATE '2022-06-01'),
 (44, 46, false, 'inat_taxon_change', '777', DATE '2022-06-01'),
 (47, 48, true, 'manual', NULL, NULL);
INSERT INTO inat_xref VALUES (7, 5305);
INSERT INTO wikimedia_xref VALUES (7, 'Q127216'), (51, 'Q1/../x y');
INSERT INTO ebird_xref VALUES (7, 'baleag'), (52, '..');
INSERT INTO gbif_xref VALUES (7, 2480446), (20, 9705453), (20, 1111111);
INSERT INTO taxonomy_sources VALUES
 ('WordNet', '3.0', '2006-12', 'WordNet 3.0 license', 'species and lineage',
  'Miller, G. A. (1995). WordNet. Communications of the ACM 38(11). https://doi.org/10.1145/219717.219748.'),
 ('Tree-of-Life 10M', '1', '2024-01-01', 'MIT', 'training the classifier', 'Stevens et al. (2024). doi:10.48550/arXiv.2311.18803'),
 ('labels', '4.1', NULL, NULL, 'catalog of the Bio CLIP labels', NULL);
CREATE TABLE regional_forms (id BIGINT, species_node_id BIGINT, trinomial VARCHAR, epithet VARCHAR, is_nominate BOOLEAN);
CREATE TABLE regional_form_names (form_id BIGINT, name VARCHAR, language VARCHAR);
INSERT INTO regional_forms VALUES (1, 7, 'Haliaeetus leucocephalus leucocephalus', 'leucocephalus', true),
 (2, 7, 'Haliaeetus leucocephalus washingtoniensis', 'washingtoniensis', false), (3, 20, 'Parus major major', 'major', true);
INSERT INTO regional_form_names VALUES (2, 'Northern Bald Eagle', 'en'), (2, 'Pygargue du nord', 'fr');
)SQL";

// The fixture taxonomy (with its distribution file) and the history above.
inline void make_events_fixture(const std::filesystem::path& dir) {
    // The base fixture comes first because it creates both database files and the rows the script
    // builds on, such as the splits of node 23 and the synonym "Parus oldus". An UPDATE that
    // matches no row is no error in SQL. If one of those names changed in the base fixture, the
    // script would still run, and the dates and sources would just be absent from the results.
    make_taxonomy_fixture(dir, "fix-1");
    // Nodes, synonyms and splits live in taxonomy.duckdb, while the answer to whether a place can
    // decide a split lives in geo.duckdb, so the history takes two runs. The two must agree on the
    // legacy ids: 40 is marked true, which makes 41, 42 and 43 decidable by location, and 44 is
    // marked false, which leaves 45 and 46 as candidates. Splits 23 and 47 get no row here.
    run_sql_file(dir / "taxonomy.duckdb", kEventsData);
    // The place can tell the members of 40 apart, not those of 44.
    run_sql_file(dir / "geo.duckdb", "INSERT INTO split_range_groups VALUES (40, true), (44, false);");
}

}  // namespace quillo_test
