// Fixtures of the species-list tests: the migrated application database
// with helpers that read a list back, and the small taxonomy of the taxonomy
// tests extended with what the proposals read (GBIF cross-references, range
// cells outside the animal kingdom or on a genus, a homonym-only synonym,
// catalog entries of every group).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/migrated_db.h"

namespace quillo_test {

// (node id, scientific name, position) of every item row of a list, by position.
using ItemRow = std::tuple<std::int64_t, std::string, std::int64_t>;

inline std::vector<ItemRow> item_rows(quillo_core::db::Connection& c, std::int64_t list_id) {
    std::vector<ItemRow> out;
    auto res = c.query("SELECT node_id, scientific_name, position FROM species_list_items WHERE list_id = ? "
                       "ORDER BY position",
                       quillo_core::db::params(list_id));
    EXPECT_TRUE(res) << res.error().to_string();
    if (!res) return out;
    auto rows = res->rows();
    EXPECT_TRUE(rows);
    if (rows)
        for (const auto& r : *rows) out.emplace_back(r.i64(0), r.str(1), r.i64(2));
    return out;
}

inline std::string query_text(quillo_core::db::Connection& c, const std::string& sql) {
    auto v = c.query_str(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().to_string();
    return v && *v ? **v : std::string("<null>");
}

// Rows added to the taxonomy of the taxonomy tests.
inline constexpr const char* kProposalTaxonomy = R"SQL(
CREATE TABLE IF NOT EXISTS gbif_xref (gbif_key BIGINT NOT NULL, node_id BIGINT NOT NULL);
INSERT INTO gbif_xref (gbif_key, node_id) VALUES
 (2480506, 7), (5219173, 13), (9000, 6),
 (1000001, 7), (1001500, 13), (1002400, 20), (1002401, 20);
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, "class", is_marine, taxon_status, authority)
 VALUES (40, 'Quercus robur', 'species', NULL, 'Plantae', 'Magnoliopsida', false, 'accepted', 'wn');
INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type)
 VALUES ('Homo falsus', 24, 'probable', 'homonym');
INSERT INTO bioclip_catalog (catalog_id, "class", family) VALUES
 (200, 'Aves', 'Accipitridae'), (201, 'AMPHIBIA', 'Ranidae'), (202, 'Arachnida', 'Halacaridae'),
 (203, 'Arachnida', 'Ixodidae'), (204, 'Mammalia', 'Canidae'), (205, 'Actinopterygii', 'Salmonidae'),
 (206, 'Squamata', 'Lacertidae');
)SQL";

// Range cells of a plant and of a genus, both near Vancouver, which no
// proposal may name.
inline std::string proposal_cells() {
    auto key = [](int lat, int lon) { return std::to_string((lat + 90) * 361 + (lon + 180)); };
    return "INSERT INTO geo_cells VALUES (40, " + key(49, -124) + ", 7), (6, " + key(49, -124) + ", 7);";
}

// taxonomy.duckdb and a matching geo.duckdb in `dir`.
inline void make_proposal_fixture(const std::filesystem::path& dir) {
    make_taxonomy_fixture(dir, "fix-1");
    run_sql_file(dir / "taxonomy.duckdb", kProposalTaxonomy);
    run_sql_file(dir / "geo.duckdb", proposal_cells());
}

}  // namespace quillo_test
