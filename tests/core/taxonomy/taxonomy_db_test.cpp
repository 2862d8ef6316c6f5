/*
 * Checks how a taxonomy database opens and what it remembers afterwards. Opening pairs
 * taxonomy.duckdb with the geo.duckdb beside it when their versions agree, and otherwise goes on
 * without the distribution. The cache tests then fill the memo and the lineage cache to their
 * bounds and make reads fail, because a stored failure would keep being answered. Every test
 * writes its own files into a temporary directory.
 */
#include <gtest/gtest.h>

#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"
#include "core/taxonomy/taxonomy_fixture.h"

namespace {

using quillo_core::taxonomy::TaxonomyDb;
using quillo_test::TempDir;

// A mismatched distribution never stops the taxonomy from opening; it stays detached and
// geo_refusal() says why. A distribution that is simply absent is no refusal and leaves no text.
TEST(TaxonomyOpen, DistributionAttachedOnlyForTheSameVersion) {
    struct Case {
        const char* name;
        std::string geo_version;
        bool places;
        bool attached, has_places;
        const char* refusal_part;
    };
    // attached and has_places are separate because a matching distribution may lack the places
    // table, as in the third case.
    const Case cases[] = {
        {"no geo file", "", true, false, false, nullptr},
        {"same version", "fix-1", true, true, true, nullptr},
        {"same version, no places", "fix-1", false, true, false, nullptr},
        {"other version", "fix-0", true, false, false, "geo.duckdb is for taxonomy fix-0 but taxonomy.duckdb is fix-1"},
        {"unversioned geo", "-", true, false, false, "(unversioned)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        quillo_test::make_taxonomy_fixture(dir.path(), c.geo_version, c.places);
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        EXPECT_EQ(t->geo_attached(), c.attached);
        EXPECT_EQ(t->has_geo_places(), c.has_places);
        EXPECT_TRUE(t->has_is_canonical());
        EXPECT_TRUE(t->has_extinction());
        if (c.refusal_part) {
            ASSERT_TRUE(t->geo_refusal());
            EXPECT_NE(t->geo_refusal()->find(c.refusal_part), std::string::npos) << *t->geo_refusal();
        } else {
            EXPECT_FALSE(t->geo_refusal());
        }
        // Asking for a table of a detached distribution succeeds with false, so callers can test
        // for it without checking geo_attached() first.
        auto g = t->has_geo_table("geo_cells");
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, c.attached);
        // A detached distribution answers empty, never an error.
        std::int64_t ids[] = {7};
        auto ranged = t->species_with_range(ids);
        ASSERT_TRUE(ranged);
        EXPECT_EQ(ranged->size(), c.attached ? 1u : 0u);
    }
}

TEST(TaxonomyOpen, PathWithAQuoteAndMissingFiles) {
    TempDir root;
    auto dir = root / "it's here";
    std::filesystem::create_directories(dir);
    quillo_test::make_taxonomy_fixture(dir, "fix-1");
    auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t) << t.error().to_string();
    // The quote in the directory name must survive attaching the second file too, not just opening
    // the first.
    EXPECT_TRUE(t->geo_attached());
    EXPECT_TRUE(t->missing_required_tables().empty());
    EXPECT_EQ(t->fingerprint(), "n28-m29");
    EXPECT_EQ(t->build_info("version"), "fix-1");
    EXPECT_EQ(t->build_info("nope"), std::nullopt);
    auto q = t->query_opt_str("SELECT scientific_name FROM nodes WHERE id = ?", quillo_core::db::params(7));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, "Haliaeetus leucocephalus");
    // A statement that cannot run is an error, unlike a query that finds no value.
    EXPECT_FALSE(t->query_opt_str("SELECT nope FROM nowhere"));

    EXPECT_FALSE(TaxonomyDb::open(root / "missing.duckdb"));
    // A file without the required tables opens and lists them in order.
    quillo_test::run_sql_file(root / "bare.duckdb", "CREATE TABLE vernacular_names(x INT);");
    auto bare = TaxonomyDb::open(root / "bare.duckdb");
    ASSERT_TRUE(bare);
    // vernacular_names exists here and is therefore not listed, even though its columns are not
    // the usual ones: the check goes by table name.
    EXPECT_EQ(bare->missing_required_tables(), (std::vector<std::string>{"nodes", "locales"}));
    EXPECT_EQ(bare->fingerprint(), std::nullopt);
}

TEST(TaxonomyOpen, ExcludedNames) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    auto rows = t->conn().query("SELECT node_id, language, lname FROM excluded_names ORDER BY ALL");
    ASSERT_TRUE(rows);
    auto all = rows->rows();
    ASSERT_TRUE(all);
    // "Canis familiaris" as a common name of Canis lupus names another node.
    ASSERT_EQ(all->size(), 1u);
    // The name is stored in lower case, so whatever is compared with lname has to be lower-cased
    // as well.
    EXPECT_EQ((*all)[0].i64(0), 13);
    EXPECT_TRUE((*all)[0].is_null(1));
    EXPECT_EQ((*all)[0].str(2), "canis familiaris");
}

TEST(TaxonomyMemo, EmptiedWholeWhenFull) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    // Exactly kMemoBound distinct keys fit. The next new key empties the whole memo before it is
    // stored, which leaves a size of 1 and not kMemoBound + 1.
    for (std::size_t i = 0; i < quillo_core::taxonomy::kMemoBound; ++i)
        (void)t->memoized<int>("t", std::to_string(i), [] { return quillo_core::Result<int>(1); });
    EXPECT_EQ(t->memo_size(), quillo_core::taxonomy::kMemoBound);
    (void)t->memoized<int>("t", "one more", [] { return quillo_core::Result<int>(2); });
    EXPECT_EQ(t->memo_size(), 1u);
    // A failure is not stored; the next call computes again.
    int calls = 0;
    auto failing = [&]() -> quillo_core::Result<int> { ++calls; return quillo_core::fail("boom"); };
    EXPECT_FALSE(t->memoized<int>("t", "f", failing));
    EXPECT_FALSE(t->memoized<int>("t", "f", failing));
    EXPECT_EQ(calls, 2);

    // The lineage cache has its own bound but the same rule: adding "x" to a full cache leaves
    // that one entry.
    for (std::size_t i = 0; i < quillo_core::taxonomy::kLineageBound; ++i)
        t->cached_lineage({std::to_string(i), "en", 0, std::nullopt}, [](auto&) { return std::vector<std::string>{}; });
    int computed = 0;
    auto lin = [&](auto&) { ++computed; return std::vector<std::string>{"Aves"}; };
    t->cached_lineage({"x", "en", 1, std::string("f")}, lin);
    EXPECT_EQ(t->lineage_cache_size(), 1u);
    EXPECT_EQ(t->cached_lineage({"x", "en", 1, std::string("f")}, lin), std::vector<std::string>{"Aves"});
    // The second request for the same key is answered from the cache, so the function ran once.
    EXPECT_EQ(computed, 1);

    // A lineage computed while a read failed is answered but not stored.
    using Computed = TaxonomyDb::ComputedLineage;
    // Captured by reference, so changing the flag between calls switches the same function from a
    // partial to a complete lineage.
    bool complete = false;
    std::function<Computed(TaxonomyDb&)> partial = [&](TaxonomyDb&) {
        ++computed;
        return Computed{complete ? std::vector<std::string>{"Aves", "Tit"} : std::vector<std::string>{"Aves"}, complete};
    };
    EXPECT_EQ(t->cached_lineage({"y", "en", 0, std::nullopt}, partial), std::vector<std::string>{"Aves"});
    EXPECT_EQ(t->lineage_cache_size(), 1u);
    complete = true;
    EXPECT_EQ(t->cached_lineage({"y", "en", 0, std::nullopt}, partial), (std::vector<std::string>{"Aves", "Tit"}));
    complete = false;
    EXPECT_EQ(t->cached_lineage({"y", "en", 0, std::nullopt}, partial), (std::vector<std::string>{"Aves", "Tit"}));
    // One run for "x" and two for "y": the partial answer was not kept, so the second call
    // computed again and stored its result. The third call found that entry and did not run the
    // function, although the flag was false again.
    EXPECT_EQ(computed, 3);
    EXPECT_EQ(t->lineage_cache_size(), 2u);
}

}  // namespace

namespace {

// The file has just a locales table, so these lookups cannot be read. Some report this as an error
// and others answer none; either way nothing may enter the memo, or the failure would outlast its
// cause.
TEST(TaxonomyMemo, FailedReadsAreNotMemoised) {
    quillo_test::TempDir dir;
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "CREATE TABLE locales(code VARCHAR);");
    auto t = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->validated_taxonomy_json("Parus major"), std::nullopt);
    EXPECT_EQ(t->rank_name_exact("Parus", "en"), std::nullopt);
    std::string names[] = {"Parus major"};
    EXPECT_FALSE(t->current_nodes(names));
    EXPECT_FALSE(t->iucn_status(names));
    EXPECT_EQ(t->memo_size(), 0u);
}

}  // namespace
