// The overview of the real taxonomy built from WordNet, CLDR and GeoNames
// by tools/fetch_taxonomy_data (skipped when it has not been built, except
// under CI or QUILLO_REQUIRE_FIXTURES, where that fails).
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "core/support/atomic_file.h"
#include "core/taxonomy/overview.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
namespace db = quillo_core::db;

TEST(RealOverview, CountsAgreeWithDuckDbAndTheSecondCallReadsTheCache) {
    auto file = quillo_test::real_taxonomy_file();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({file}, "run tools/fetch_taxonomy_data"));
    std::string key;
    {
        auto tax = TaxonomyDb::open(file);
        ASSERT_TRUE(tax) << tax.error().to_string();
        key = tax->overview_key();
    }
    quillo_test::TempDir dir;
    OverviewCache cache(dir / "taxonomy-overview");
    auto o = cache.get(file, key);
    ASSERT_TRUE(o) << o.error().to_string();

    // The same counts asked of DuckDB directly, on a connection of its own.
    auto database = db::Database::open(file.string(), [] {
        db::OpenOptions opts;
        opts.read_only = true;
        return opts;
    }());
    ASSERT_TRUE(database) << database.error().to_string();
    auto conn = db::Connection::open(*database);
    ASSERT_TRUE(conn);
    auto count = [&](const char* sql) {
        auto n = conn->query_i64(sql);
        EXPECT_TRUE(n && *n) << sql;
        return n && *n ? static_cast<std::uint64_t>(**n) : ~std::uint64_t{0};
    };
    EXPECT_EQ(o->nodes, count("SELECT count(*) FROM nodes"));
    EXPECT_EQ(o->species, count("SELECT count(*) FROM nodes WHERE rank = 'species'"));
    EXPECT_EQ(o->vernacular_names, count("SELECT count(*) FROM vernacular_names"));
    EXPECT_EQ(o->vernacular_languages, count("SELECT count(DISTINCT language) FROM vernacular_names"));
    EXPECT_EQ(o->catalog_entries, count("SELECT count(*) FROM bioclip_catalog"));
    EXPECT_EQ(o->synonyms, count("SELECT count(*) FROM taxon_synonyms"));
    EXPECT_EQ(o->split_links, 0u);
    EXPECT_EQ(o->fingerprint, fmt::format("n{}-m{}", o->nodes, count("SELECT max(id) FROM nodes")));
    EXPECT_EQ(o->version, std::optional<std::string>("wn30-cldr41-1"));
    EXPECT_EQ(o->data_as_of, std::nullopt);

    // Without splits, and with former binomials that name no node, every
    // catalog species is reached by its own label and nothing else is.
    std::uint64_t labelled = count("SELECT count(*) FROM nodes WHERE rank = 'species' AND bioclip_catalog_id IS NOT NULL");
    EXPECT_EQ(count("SELECT count(*) FROM nodes n WHERE n.rank = 'species' AND n.bioclip_catalog_id IS NOT NULL AND "
                    "lower(n.scientific_name) IN (SELECT lower(synonym_name) FROM taxon_synonyms)"),
              0u);
    const std::vector<std::pair<IdentifiableLevel, std::uint64_t>> levels = {
        {IdentifiableLevel::core, labelled},        {IdentifiableLevel::former_name, 0},
        {IdentifiableLevel::by_location, 0},        {IdentifiableLevel::candidate, 0},
        {IdentifiableLevel::not_identifiable, o->species - labelled}};
    EXPECT_EQ(o->levels, levels);
    EXPECT_EQ(o->identifiable, labelled);

    // One source per real input, the WordNet citation with its DOI.
    ASSERT_EQ(o->sources.size(), 4u);
    EXPECT_EQ(o->sources[0].source, "CLDR");
    EXPECT_EQ(o->sources[1].source, "GeoNames");
    EXPECT_EQ(o->sources[2].source, "Natural Earth");
    EXPECT_EQ(o->sources[3].source, "WordNet");
    EXPECT_EQ(o->sources[3].doi, std::optional<std::string>("10.1145/219717.219748"));
    for (const auto& s : o->sources) {
        EXPECT_TRUE(s.version && s.licence && s.citation) << s.source;
    }

    // The second call answers from the cache file: a mark put in the file
    // comes back.
    auto cached = cache.file_for(key);
    auto text = quillo_core::read_file(cached);
    ASSERT_TRUE(text) << text.error().to_string();
    auto marked = nlohmann::ordered_json::parse(*text);
    marked["computed_ms"] = 987654321;
    ASSERT_TRUE(quillo_core::write_file_atomic(cached, marked.dump()));
    auto again = cache.get(file, key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->computed_ms, 987654321u);
    again->computed_ms = o->computed_ms;
    EXPECT_EQ(*again, *o);

    // No node of the built file links to a naturalist site.
    auto tax = TaxonomyDb::open(file);
    ASSERT_TRUE(tax);
    auto links = tax->external_links("Haliaeetus leucocephalus");
    ASSERT_TRUE(links) << links.error().to_string();
    EXPECT_EQ(*links, (ExternalLinks{{}, {}, {}, {}, true}));
}

}  // namespace
