// Taxon search (match classes, rank, demotion, whole words, filters,
// language), search by former names, exact common names in batches.
#include <gtest/gtest.h>

#include "core/taxonomy/names_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        // One exact name in the middle of a batch of 1,200 (second chunk).
        quillo_test::make_names_fixture(
            dir.path(), "INSERT INTO vernacular_names (id, node_id, name, language, source) VALUES "
                        "(900, 122, 'n0700', 'en', 'inat'), (901, 123, 'n0701', 'en', 'inat');");
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    V names(std::string_view q, std::uint64_t limit = 50, std::optional<std::string> ranks = std::nullopt,
            std::string_view lang = "en") {
        auto r = tax->search(q, limit, ranks, lang);
        EXPECT_TRUE(r) << r.error().to_string();
        V out;
        if (r)
            for (const auto& t : *r) out.push_back(t.name);
        return out;
    }
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(Search, RankingTable) {
    const V vulp = {"Vulpes vulpes crucigera", "Vulpes corsac", "Vulpes vulpes", "Vulpes zerda",
                    "Vulpes antiqua", "Vulpes bengalensis", "Vulpes"};
    struct Case {
        const char* name;
        const char* query;
        std::uint64_t limit;
        std::optional<std::string> ranks;
        const char* lang;
        V want;
    };
    const std::vector<Case> cases = {
        // The exact English name first, then a name that only starts with it.
        {"exact before prefix", "red fox", 50, {}, "en", {"Vulpes vulpes", "Vulpes corsac"}},
        {"case and outer blanks", "  RED Fox ", 50, {}, "en", {"Vulpes vulpes", "Vulpes corsac"}},
        // Same class: subspecies, species, genus; extinct and non-accepted
        // nodes after the others of their rank.
        {"rank then demotion", "vulp", 50, {}, "en", vulp},
        {"limit", "vulp", 2, {}, "en", {"Vulpes vulpes crucigera", "Vulpes corsac"}},
        {"rank filter", "vulp", 50, "species, genus,", "en",
         {"Vulpes corsac", "Vulpes vulpes", "Vulpes zerda", "Vulpes antiqua", "Vulpes bengalensis", "Vulpes"}},
        {"empty filter", "vulp", 50, " , ,", "en", vulp},
        {"filter keeps case", "vulp", 50, "Species", "en", {}},
        // "Foxes" starts with the query (class 2); then whole words before
        // a name that merely contains it.
        {"whole word", "fox", 50, {}, "en", {"Vulpes", "Vulpes corsac", "Vulpes vulpes", "Pteropus giganteus"}},
        // Every word must match, each in any name.
        {"every word", "fennec vulpes", 50, {}, "en", {"Vulpes zerda"}},
        {"a word matching nothing", "fennec nothing", 50, {}, "en", {}},
        // The chosen language's exact name counts as exact.
        {"language fr", "renard roux", 50, {}, "fr", {"Vulpes vulpes", "Vulpes corsac"}},
        {"language FR is English", "renard roux", 50, {}, "FR", {"Vulpes corsac", "Vulpes vulpes"}},
        {"language fra is English", "renard roux", 50, {}, "fra", {"Vulpes corsac", "Vulpes vulpes"}},
        {"no language is English", "renard roux", 50, {}, "", {"Vulpes corsac", "Vulpes vulpes"}},
        {"family by part of its name", "ccipitrid", 50, {}, "en", {"Accipitridae"}},
        {"blank query", "  \t ", 50, {}, "en", {}},
        // Typed quotes stay text, never SQL.
        {"quote", "o'fox", 50, {}, "en", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(c.query, c.limit, c.ranks, c.lang), c.want);
    }
}

TEST_F(Search, TaxaCarryTheirEnglishName) {
    auto r = tax->search("red fox", 1, std::nullopt, "fr");
    ASSERT_TRUE(r && r->size() == 1);
    EXPECT_EQ(r->front(), (Taxon{120, "species", "Vulpes vulpes", "Red Fox", 123}));
}

TEST_F(Search, SpeciesByOldName) {
    struct Case {
        const char* query;
        std::uint64_t limit;
        std::vector<std::pair<std::string, std::string>> want;  // species, old name
    };
    const std::vector<Case> cases = {
        // Two old names of one species: one row with the first of them.
        {"canis", 10, {{"Vulpes vulpes", "Canis alopex"}}},
        // An "old name" equal to the species' own name is no old name.
        {"corsac", 10, {}},
        {"parus", 3,
         {{"Pardaliparus ater", "Parus ater"}, {"Periparus ater", "Parus ater"},
          {"Cyanistes caeruleus", "Parus caeruleus"}}},
        {"PARUS  pal", 10, {{"Poecile palustris", "Parus palustris"}}},
        {"   ", 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = tax->species_by_old_name(c.query, c.limit);
        ASSERT_TRUE(r) << r.error().to_string();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [t, old] : *r) got.emplace_back(t.name, old);
        EXPECT_EQ(got, c.want);
    }
    auto fox = tax->species_by_old_name("alopex", 1);
    ASSERT_TRUE(fox && fox->size() == 1);
    EXPECT_EQ(fox->front().first, (Taxon{120, "species", "Vulpes vulpes", "Red Fox", 123}));
}

TEST_F(Search, SpeciesByExactCommonName) {
    V asked = {" Red Fox ", "red fox", "", "  ", "Zorro", "RENARD ROUX", "Foxes", "nothing", "n0701"};
    // A batch bigger than two statements' worth of names.
    for (int i = 0; i < 1200; ++i) asked.push_back(fmt::format("n{:04}", i));
    auto r = tax->species_by_vernacular_exact(asked);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (std::map<std::string, V>{
                      {"red fox", {"Vulpes vulpes"}},
                      {"zorro", {"Vulpes corsac", "Vulpes vulpes"}},
                      {"renard roux", {"Vulpes vulpes"}},
                      {"n0700", {"Vulpes zerda"}},  // "n0701" names a genus
                  }));
    auto none = tax->species_by_vernacular_exact(V{" ", ""});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
