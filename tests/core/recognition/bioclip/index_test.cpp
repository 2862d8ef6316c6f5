/*
 * Loads species catalogs and vector index shards from small files written into temporary folders,
 * then checks what comes back. The catalog tests feed rows through JSON and DuckDB and compare the
 * labels built from them. The shard tests write a few unit vectors, load them together with the
 * catalog size, and search the result for merged keys and distances. Loaders return errors as
 * values, so the failure cases compare message text.
 */
#include "core/recognition/bioclip/index.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/recognition/bioclip/catalog.h"
#include "core/db/duckdb.h"
#include "core/recognition/bioclip/bioclip_support.h"
#include "support/test_support.h"

using namespace quillo_core::bioclip;
using quillo_test::unit;
using quillo_test::write_shard;

namespace {

void write_text(const std::filesystem::path& p, std::string_view s) { std::ofstream(p) << s; }

}  // namespace

TEST(Catalog, JsonRowsLabelsAndTaxonomy) {
    quillo_test::TempDir dir;
    // The upper-case extension still has to reach the JSON reader.
    const auto p = dir.path() / "cat.JSON";
    write_text(p, R"([[["Animalia","Chordata","Mammalia","Carnivora","Canidae","Vulpes","vulpes"],"Red Fox"],
                      [["Animalia","Chordata","Aves",null,null,null,null],null],
                      [["Animalia","Chordata","Mammalia","Carnivora","Canidae",null,null],""],
                      [[],null]])");
    auto cat = load_catalog(p);
    ASSERT_TRUE(cat) << cat.error().to_string();
    ASSERT_EQ(cat->size(), 4u);
    // The label falls back to the deepest rank present: genus and species for row 0, class for row
    // 1, family for row 2, and "?" when there are no ranks. A null or empty common name adds no
    // parentheses.
    EXPECT_EQ(format_label((*cat)[0].ranks, (*cat)[0].common_name), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(format_label((*cat)[1].ranks, (*cat)[1].common_name), "Aves");
    EXPECT_EQ(format_label((*cat)[2].ranks, (*cat)[2].common_name), "Canidae");
    EXPECT_EQ(format_label((*cat)[3].ranks, (*cat)[3].common_name), "?");
    EXPECT_EQ(format_taxonomy((*cat)[0].ranks).dump(),
              R"({"class":"Mammalia","family":"Canidae","genus":"Vulpes","kingdom":"Animalia","order":"Carnivora","phylum":"Chordata","species":"vulpes"})");
    EXPECT_EQ(format_taxonomy({}).dump(), "{}");
    // Row 0 alone has both genus and species, so the other three rows add no entry. Its value is 1
    // although its row index is 0.
    auto dex = build_dex(*cat);
    ASSERT_EQ(dex.size(), 1u);
    EXPECT_EQ(dex.at("Vulpes vulpes"), 1u);

    // A valid array followed by stray text must be refused, not read up to the bracket.
    write_text(p, "[] x");
    auto bad = load_catalog(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().contexts().back(), "parse species catalog JSON");
    // An empty JSON array is a valid catalog with no rows, whereas an empty DuckDB table is an
    // error.
    write_text(p, "[]");
    ASSERT_TRUE(load_catalog(p));
    EXPECT_TRUE(load_catalog(p)->empty());
    auto missing = load_catalog(dir.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("read catalog"), std::string::npos);
}

TEST(Catalog, DuckdbTableInCatalogIdOrder) {
    quillo_test::TempDir dir;
    const auto p = dir.path() / "taxonomy.duckdb";
    {
        auto db = quillo_core::db::Database::open(p.string());
        ASSERT_TRUE(db);
        auto conn = quillo_core::db::Connection::open(*db);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("CREATE TABLE bioclip_catalog (catalog_id BIGINT, kingdom VARCHAR, phylum VARCHAR, "
                               "class VARCHAR, \"order\" VARCHAR, family VARCHAR, genus VARCHAR, species_epithet "
                               "VARCHAR, common_name VARCHAR)"));
        ASSERT_TRUE(conn->exec("CREATE TABLE empty_one AS SELECT * FROM bioclip_catalog"));
        // Id 1 is inserted before id 0, so the wolf comes first in the result only if rows are
        // ordered by catalog_id.
        ASSERT_TRUE(conn->exec("INSERT INTO bioclip_catalog VALUES "
                               "(1, 'Animalia','Chordata','Aves','Accipitriformes','Accipitridae','Haliaeetus','leucocephalus', NULL),"
                               "(0, 'Animalia','Chordata','Mammalia','Carnivora','Canidae','Canis','lupus','Wolf')"));
    }
    auto cat = load_catalog(p);
    ASSERT_TRUE(cat) << cat.error().to_string();
    ASSERT_EQ(cat->size(), 2u);
    EXPECT_EQ(format_label((*cat)[0].ranks, (*cat)[0].common_name), "Canis lupus (Wolf)");
    EXPECT_EQ(format_label((*cat)[1].ranks, (*cat)[1].common_name), "Haliaeetus leucocephalus");

    {
        // The inner scope closes the connection and database before load_catalog opens the same
        // file again.
        auto db = quillo_core::db::Database::open(p.string());
        auto conn = quillo_core::db::Connection::open(*db);
        ASSERT_TRUE(conn->exec("DELETE FROM bioclip_catalog"));
    }
    auto empty = load_catalog(p);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "bioclip_catalog is empty in " + p.string());
}

class ShardTest : public ::testing::Test {
protected:
    quillo_test::IsolatedHome home;  // the durable log goes here
    quillo_test::TempDir dir;
};

TEST_F(ShardTest, FolderRulesAndInsectFlag) {
    const auto a = unit({1, 0}), b = unit({0, 1});
    // Legacy file next to real shards: ignored, with a durable line.
    {
        const auto f = dir.path() / "mixed";
        std::filesystem::create_directories(f);
        // The legacy file holds three vectors, matching the catalog size of 3, so it would pass
        // the size check on its own. The main shard holds two, so a loaded size of 2 shows which
        // file was used.
        write_shard(f / kLegacyShard, {{0, a}, {1, b}, {2, a}});
        write_shard(f / kMainShard, {{0, a}, {1, b}});
        write_text(f / "notes.txt", "x");
        testing::internal::CaptureStderr();
        auto set = load_index_set(f, 3);
        // The capture ends before the first ASSERT, because an ASSERT that fails returns at once
        // and would leave stderr redirected.
        const auto err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(set) << set.error().to_string();
        EXPECT_EQ(set->shards.size(), 1u);
        EXPECT_EQ(set->shards[0].size(), 2u);
        EXPECT_FALSE(set->insects);
        EXPECT_NE(err.find("[bioclip] species.usearch ignore: des fragments sont presents (migration incomplete ?)"),
                  std::string::npos);
        EXPECT_EQ(index_source(f), f);
    }
    // Legacy file alone: size-checked against the catalog, covers insects.
    {
        const auto f = dir.path() / "legacy";
        std::filesystem::create_directories(f);
        write_shard(f / kLegacyShard, {{0, a}, {1, b}});
        auto ok = load_index_set(f, 2);
        ASSERT_TRUE(ok) << ok.error().to_string();
        EXPECT_TRUE(ok->insects);
        // One row too few and one too many both fail: a legacy file must match the catalog size
        // exactly.
        for (std::size_t n : {1u, 3u}) {
            auto bad = load_index_set(f, n);
            ASSERT_FALSE(bad);
            EXPECT_EQ(bad.error().to_string(), fmt::format("index/catalog size mismatch: 2 vs {}", n));
        }
        EXPECT_EQ(index_source(f), f);
    }
    // Main and insect shards, sorted; insect flag on.
    {
        const auto f = dir.path() / "split";
        std::filesystem::create_directories(f);
        // Each shard holds one of the two catalog rows, so a shard smaller than the catalog is
        // accepted here.
        write_shard(f / kMainShard, {{0, a}});
        write_shard(f / kInsectShard, {{1, b}});
        auto set = load_index_set(f, 2);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->shards.size(), 2u);
        EXPECT_TRUE(set->insects);
        // Given a file instead of a folder, the loader takes that file alone; the insect shard
        // beside it does not set the flag.
        auto single = load_index_set(f / kMainShard, 2);
        ASSERT_TRUE(single);
        EXPECT_FALSE(single->insects);
        // The check returns the vector count, and the fallback of 0 turns an error into a failed
        // comparison.
        EXPECT_EQ(check_index_file(f / kInsectShard).value_or(0), 1u);
    }
    // No shard, no folder, broken file.
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(empty);
    // An existing folder without shards and a path that does not exist give different messages.
    EXPECT_EQ(load_index_set(empty, 1).error().to_string(), "aucun fragment d'index charge depuis " + empty.string());
    EXPECT_EQ(load_index_set(dir.path() / "nope", 1).error().to_string(),
              "index introuvable: " + (dir.path() / "nope").string());
    EXPECT_FALSE(index_source(empty));
    write_text(empty / "bad.usearch", "not an index");
    auto broken = check_index_file(empty / "bad.usearch");
    ASSERT_FALSE(broken);
    // Only the start of the message is compared, as the rest comes after the path and is not fixed
    // here.
    EXPECT_TRUE(broken.error().to_string().starts_with("usearch view " + (empty / "bad.usearch").string()));
}

// Distances are 1 minus the cosine. Against the query (1, 0), key 1 is at about 0.005, key 7 at
// 0.165 in the first shard and 0.143 in the second, and key 2 at 1. The merged order is therefore
// 1, 7, 2, with 0.143 kept for key 7.
TEST_F(ShardTest, SearchMergesShardsNearestKeyWins) {
    // Key 7 is in both shards, nearer in the second.
    write_shard(dir.path() / "a.usearch", {{7, unit({1, 0.66f})}, {1, unit({1, 0.1f})}});
    write_shard(dir.path() / "b.usearch", {{7, unit({1, 0.6f})}, {2, unit({0, 1})}});
    auto set = load_index_set(dir.path(), 3);
    ASSERT_TRUE(set) << set.error().to_string();
    const auto q = unit({1, 0});
    auto n = Neighbours::search_shards(set->shards, q, 10);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->keys, (std::vector<std::uint64_t>{1, 7, 2}));
    const float d7 = 1.0f - 1.0f / std::sqrt(1.0f + 0.36f);
    EXPECT_NEAR(n->distances[1], d7, 1e-5);
    // The limit applies to the merged list: two shards with two vectors each still give two keys
    // in total.
    auto two = Neighbours::search_shards(set->shards, q, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->keys, (std::vector<std::uint64_t>{1, 7}));
    // A query of the wrong length fails the search.
    auto bad = Neighbours::search_shards(set->shards, std::vector<float>(512, 0.1f), 2);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("usearch search: "));
}

// Key 3 has vectors at distances of about 0.005, 0.019 and 1, and key 5 has one at 0.106. The
// result lists key 3 once, at its smallest distance, ahead of key 5.
TEST_F(ShardTest, OneShardWithSeveralVectorsPerKeyListsEachKeyOnce) {
    write_shard(dir.path() / kMainShard,
                {{3, unit({1, 0.1f})}, {3, unit({1, 0.2f})}, {5, unit({1, 0.5f})}, {3, unit({0, 1})}}, true);
    auto set = load_index_set(dir.path(), 6);
    ASSERT_TRUE(set) << set.error().to_string();
    auto n = Neighbours::search_shards(set->shards, unit({1, 0}), 10);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->keys, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_NEAR(n->distances[0], 1.0f - 1.0f / std::sqrt(1.01f), 1e-5);
}

TEST(ShardExpansion, EnvironmentTable) {
    struct Case {
        const char* value;
        std::size_t expected;
    };
    // Zero yields the 64 passed in, and a leading plus sign is accepted. Letters, a negative
    // number, a value too large to hold and a leading space all give 512, the same as an unset
    // variable.
    const Case cases[] = {{nullptr, 512}, {"0", 64}, {"+300", 300}, {"300", 300}, {"", 512},
                          {"abc", 512},   {"-5", 512}, {"99999999999999999999999", 512}, {" 7", 512}};
    for (const auto& c : cases) {
        quillo_test::ScopedEnv env("QUILLO_EF_SEARCH", c.value);
        EXPECT_EQ(expansion_from_env(64), c.expected) << (c.value ? c.value : "(unset)");
    }
}
