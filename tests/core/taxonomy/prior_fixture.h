// Four more birds for the prior tests, added to the fixture taxonomy: a duck
// and a crow that share a region around (45 N, 5 E), and two herons of one
// family, one living there and one far away (30 S, 140 E).
#pragma once

#include <filesystem>
#include <string>

#include "core/taxonomy/taxonomy_fixture.h"

namespace quillo_test {

inline std::string cell_key_text(int lat, int lon) { return std::to_string((lat + 90) * 361 + (lon + 180)); }

inline void add_prior_birds(const std::filesystem::path& dir) {
    run_sql_file(dir / "taxonomy.duckdb", R"SQL(
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (100, 'Anas alpha', 'species', 3, 'Animalia', 'Chordata', 'Aves', 'Anseriformes', 'Anatidae', 'Anas', 'alpha', false, NULL, 'accepted', 'wn', 201),
 (101, 'Corvus beta', 'species', 3, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', 'beta', false, NULL, 'accepted', 'wn', 202),
 (102, 'Egretta far', 'species', 3, 'Animalia', 'Chordata', 'Aves', 'Pelecaniformes', 'Ardeidae', 'Egretta', 'far', false, NULL, 'accepted', 'wn', 203),
 (103, 'Ardea near', 'species', 3, 'Animalia', 'Chordata', 'Aves', 'Pelecaniformes', 'Ardeidae', 'Ardea', 'near', false, NULL, 'accepted', 'wn', 204);
)SQL");
    // The null cell counts for a context (only the geographic prior leaves
    // it out).
    run_sql_file(dir / "geo.duckdb", "INSERT INTO geo_cells VALUES (100, " + cell_key_text(45, 5) + ", 10), (101, " +
                                         cell_key_text(45, 6) + ", 10), (102, " + cell_key_text(-30, 140) +
                                         ", 5), (103, " + cell_key_text(45, 5) + ", 2), (103, 32670, 1);");
}

// Stored classifier candidates: a confident duck, and an unsure heron whose
// first candidate lives far away.
inline constexpr const char* kDuckCandidates =
    R"J([{"catalogId":201,"confidence":0.95,"cosineSimilarity":0.5,"label":"Anas alpha (Alpha Duck)","commonName":"Alpha Duck"},{"catalogId":204,"confidence":0.05,"cosineSimilarity":0.1}])J";
inline constexpr const char* kHeronCandidates =
    R"J([{"catalogId":203,"confidence":0.5,"cosineSimilarity":0.3,"label":"Egretta far","commonName":""},{"catalogId":204,"confidence":0.4,"cosineSimilarity":0.29,"label":"Ardea near (Near Heron)","commonName":"Near Heron"},{"catalogId":204,"commonName":"Other"}])J";

}  // namespace quillo_test
