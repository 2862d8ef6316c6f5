// Lookups, current names, locales, common names (in memory and as SQL),
// conservation and marine flags, the validated-taxonomy text.
#include <random>

#include <gtest/gtest.h>

#include "core/taxonomy/best_name.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;

// Every test gets its own directory and database file, so one test's changes can't reach another.
// Members are destroyed in reverse order of declaration, so `tax` lets go of the database before
// `dir` goes away; keep them in this order.
class Names : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        // A fatal failure inside SetUp makes the framework skip the test body, so the bodies can
        // dereference `tax` without checking it.
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    TempDir dir;
    // Optional because the object comes out of open, which can fail, and is moved in during SetUp.
    std::optional<TaxonomyDb> tax;
};

// Look-ups return a result around an optional: the outer layer tells whether the query worked, the
// inner one whether a node was found. The tests check both layers with `eagle && *eagle` before
// going on.
TEST_F(Names, LookupsAndLineage) {
    auto eagle = tax->by_name("Haliaeetus leucocephalus");
    ASSERT_TRUE(eagle && *eagle);
    EXPECT_EQ((*eagle)->id, 7);
    // The capitalised spelling wins over the preferred lower-case one.
    EXPECT_EQ((*eagle)->common, "Bald Eagle");
    EXPECT_EQ(to_json(**eagle).dump(),
              R"({"common":"Bald Eagle","id":7,"name":"Haliaeetus leucocephalus","parent_id":6,"rank":"species"})");
    // The star steps past the outer result, so these two expect a query that worked and found
    // nothing. The genus word alone misses, and so does a lower-case first letter, since the match
    // is exact.
    EXPECT_FALSE(*tax->by_name("Haliaeetus"));
    EXPECT_FALSE(*tax->by_name("haliaeetus leucocephalus"));

    // The chain runs from the root down and ends with the node itself, which is why node 7 gives
    // seven entries with Animalia in front. An unknown id is an empty chain, not an error.
    auto chain = tax->ancestors(7);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 7u);
    EXPECT_EQ(chain->front().name, "Animalia");
    EXPECT_EQ(chain->back().id, 7);
    EXPECT_TRUE(tax->ancestors(999)->empty());
    auto root = tax->children(1);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1u);
    // The root's chain holds just the root. Missing values are written as null rather than left
    // out, here for both the common name and the parent.
    EXPECT_EQ(to_json(*tax->ancestors(1)->begin()).dump(),
              R"({"common":null,"id":1,"name":"Animalia","parent_id":null,"rank":"kingdom"})");

    // A repeated id collapses into one entry and an unknown id is dropped without an error, so
    // three ids give a map of size one. Its species field holds the epithet alone, not the
    // binomial.
    std::int64_t ids[] = {7, 7, 999};
    auto lin = tax->taxonomy_of(ids);
    ASSERT_TRUE(lin);
    ASSERT_EQ(lin->size(), 1u);
    EXPECT_EQ(lin->at(7).family, "Accipitridae");
    EXPECT_EQ(lin->at(7).species, "leucocephalus");

    // The text in parentheses and the "sp." are stripped first, leaving "Paridae" to look up. A
    // stem of two words, as in "Corvus corax sp.", finds no node.
    auto genus = tax->rank_level_node("Paridae sp. (tits)");
    ASSERT_TRUE(genus && *genus);
    EXPECT_EQ((*genus)->id, 29);  // a genus wins over a family of the same name
    EXPECT_FALSE(*tax->rank_level_node("Corvus corax sp."));
}

TEST(TextRules, ScientificNamesAndRankLevelStems) {
    // Just the first letter is raised and the rest is left alone, so "PICA" stays as it is.
    // Upper-casing follows Unicode, where one letter may become two: "ßx" turns into "SSx", so the
    // result can be longer than the input.
    EXPECT_EQ(capitalize_genus("pica"), "Pica");
    EXPECT_EQ(capitalize_genus("PICA"), "PICA");
    EXPECT_EQ(capitalize_genus("ßx"), "SSx");
    // The epithet is lower-cased whatever its input form. An epithet that already carries the
    // genus, as in "Pica pica", does not double it, and an empty genus leaves the epithet without
    // a leading space.
    EXPECT_EQ(scientific_name("pica", "PICA", std::nullopt), "Pica pica");
    EXPECT_EQ(scientific_name("Pica", "Pica pica", std::nullopt), "Pica pica");
    EXPECT_EQ(scientific_name("Canis", "lupus", "Familiaris"), "Canis lupus familiaris");
    EXPECT_EQ(scientific_name("", "lupus", std::nullopt), "lupus");
    // Runs of blanks shrink to one and everything from the parenthesis on is dropped. A text that
    // opens with a parenthesis therefore leaves an empty string.
    EXPECT_EQ(normalize_scientific("  pica   PICA (Linnaeus, 1758)"), "Pica pica");
    EXPECT_EQ(normalize_scientific("(x) y"), "");
    EXPECT_EQ(binomial_of_label(" Parus major (Great Tit)"), "Parus major");
    EXPECT_EQ(binomial_of_label("(x)"), "");
    using quillo_core::rank_level::base_name;
    // The stem must be a single capitalised word in front of a lower-case "sp."; the space between
    // them is optional and extra blanks are allowed. Anything else gives nullopt, including a bare
    // "sp." with no stem.
    EXPECT_EQ(base_name("Corvus sp."), "Corvus");
    EXPECT_EQ(base_name("Corvus  sp. (crows)"), "Corvus");
    EXPECT_EQ(base_name("Corvussp."), "Corvus");
    EXPECT_EQ(base_name("corvus sp."), std::nullopt);
    EXPECT_EQ(base_name("Corvus corax sp."), std::nullopt);
    EXPECT_EQ(base_name("sp."), std::nullopt);
    EXPECT_EQ(base_name("Corvus SP."), std::nullopt);
    EXPECT_EQ(decode_html_entities("Lesser&nbsp;Kestrel"), "Lesser\u00A0Kestrel");
    EXPECT_EQ(decode_html_entities("Tom &amp; Jerry"), "Tom & Jerry");
    // Decimal 233 and hexadecimal E9 are the same letter, and a plus sign before the digits is
    // accepted, so "&#+65;" gives "A".
    EXPECT_EQ(decode_html_entities("&#233;&#xE9;&#+65;"), "ééA");
    // What can't be decoded stays in the text unchanged: a name in the wrong case, a surrogate
    // code point, an unknown or overlong name, a space before the semicolon, and a number without
    // digits.
    for (const char* same : {"&AMP;", "&#xD800;", "&unknown;", "& x;y", "&abcdefghij;", "&#;"})
        EXPECT_EQ(decode_html_entities(same), same);
    // Decoding is a single pass. The "&" that comes out of "&amp;" is not read again, otherwise
    // the result would be "<".
    EXPECT_EQ(decode_html_entities("&amp;lt;"), "&lt;");
}

// Of the seven names five are found. The map is keyed by the name as asked, so callers can look up
// their own spelling even when the node now bears another name.
TEST_F(Names, CurrentNodes) {
    V names = {"Parus major", "Parus oldus", "Parus veterus", "Homo nymus", "Unknown name", "Aus sp.", "Nope sp."};
    auto m = tax->current_nodes(names);
    ASSERT_TRUE(m) << m.error().to_string();
    // The fields are the current name, the former name if the asked one is outdated, and the node
    // id. A name that is still current has no former name.
    EXPECT_EQ(m->at("Parus major"), (CurrentNode{"Parus major", std::nullopt, 20}));
    // A classifier node renamed by a certain synonym.
    EXPECT_EQ(m->at("Parus oldus"), (CurrentNode{"Parus major", "Parus oldus", 20}));
    EXPECT_EQ(m->at("Parus veterus"), (CurrentNode{"Parus major", "Parus veterus", 20}));
    EXPECT_EQ(m->at("Homo nymus").id, 27);
    // A genus-level label keeps its own text as the name but points at the genus node, here 26.
    // With no such genus, as for "Nope sp.", the key is absent.
    EXPECT_EQ(m->at("Aus sp."), (CurrentNode{"Aus sp.", std::nullopt, 26}));
    EXPECT_FALSE(m->contains("Unknown name"));
    EXPECT_FALSE(m->contains("Nope sp."));
    EXPECT_TRUE(tax->current_nodes(V{})->empty());
    // The id look-up follows the same renames as current_nodes, so the old name leads to 20 and
    // not to the old name's own node.
    auto ids = tax->node_ids_for(V{"Parus oldus"});
    EXPECT_EQ(ids->at("Parus oldus"), 20);
    auto cur = tax->by_name_current("Parus veterus");
    ASSERT_TRUE(cur && *cur);
    EXPECT_EQ((*cur)->name, "Parus major");
    EXPECT_EQ(*tax->node_id_for_catalog(100), 7);
    EXPECT_EQ(*tax->node_id_for_catalog(555), std::nullopt);
}

// The flag decides whether English is added as the last resort. Fallbacks stored in the locale
// table are followed either way, which is why "pt-br" brings in "pt" in both calls.
TEST_F(Names, LocaleCascades) {
    auto c = [&](V codes, bool expand) { return *tax->locale_cascade_with(codes, expand); };
    EXPECT_EQ(c({" PT-BR "}, true), (V{"pt-br", "pt", "en"}));
    EXPECT_EQ(c({" PT-BR "}, false), (V{"pt-br", "pt"}));
    // Codes are trimmed and lower-cased before they are compared, so "FR" counts as a repeat of
    // "fr"; blank codes are dropped.
    EXPECT_EQ(c({"fr", "FR", ""}, false), (V{"fr"}));
    // "en" comes in as the fallback of "en-gb" and keeps that place ahead of "de"; it is not added
    // a second time at the end.
    EXPECT_EQ(c({"en-gb", "de"}, true), (V{"en-gb", "en", "de"}));
    EXPECT_EQ(c({"xx"}, true), (V{"xx", "en"}));
    // This goes the other way from the cascade: from a base language to its regional variants. A
    // blank code gives an empty chain.
    EXPECT_EQ(*tax->language_chain(" PT "), (V{"pt", "pt-br"}));
    EXPECT_TRUE(tax->language_chain("  ")->empty());
    EXPECT_EQ(*tax->base_languages(), (V{"en", "fr", "de", "pt"}));
    auto locs = tax->locales();
    ASSERT_TRUE(locs);
    EXPECT_EQ(to_json(locs->front()).dump(),
              R"({"code":"en","display_name":"English","fallback_code":null,"is_core":true,"name_count":100})");
}

// Builds its own database with two kinds of bad fallback data: a and b that name each other, and a
// row of codes where c0 leads to c1 and so on up to c9, which names a c10 that has no row.
TEST_F(Names, LocaleCycleAndHopBound) {
    TempDir d;
    std::string sql = quillo_test::read_schema("taxonomy_schema.sql") +
                      "INSERT INTO locales VALUES ('a','a','b',1,false),('b','b','a',1,false);";
    for (int i = 0; i < 10; ++i)
        sql += "INSERT INTO locales VALUES ('c" + std::to_string(i) + "','x','c" + std::to_string(i + 1) + "',1,false);";
    quillo_test::run_sql_file(d / "taxonomy.duckdb", sql);
    auto t = TaxonomyDb::open(d / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    // The walk stops when it comes back to a code it has already listed.
    EXPECT_EQ(*t->locale_cascade_with(V{"a"}, false), (V{"a", "b"}));
    // Nine entries are the start plus eight hops, c0 to c8, though c9 has a row too. The bound
    // cuts a long chain short without reporting an error.
    EXPECT_EQ(t->locale_cascade_with(V{"c0"}, false)->size(), 9u);
}

TEST_F(Names, CommonNames) {
    V names = {"Haliaeetus leucocephalus", "Parus oldus", "Parus major", "Orcinus orca", "Nobody here"};
    // common_names tries the asked language and then closes with English, while the chain and
    // exact forms below stay within the languages given. That is why "Parus major" has a name here
    // and none there.
    auto fr = tax->common_names(names, "fr");
    ASSERT_TRUE(fr) << fr.error().to_string();
    EXPECT_EQ(fr->at("Haliaeetus leucocephalus"), "Pygargue à tête blanche");  // entities decoded
    EXPECT_EQ(fr->at("Parus major"), "Great Tit");                            // English closing
    EXPECT_EQ(fr->at("Parus oldus"), "Great Tit");                            // keyed by the old name
    EXPECT_EQ(fr->at("Orcinus orca"), "Orca");                                // "EN" found by "en"
    EXPECT_FALSE(fr->contains("Nobody here"));
    auto chain = tax->common_names_chain(names, V{"fr"});
    EXPECT_FALSE(chain->contains("Parus major"));
    EXPECT_FALSE(tax->common_names_exact(names, "fr")->contains("Parus major"));
    EXPECT_EQ(tax->common_names_language(names, "pt")->at("Parus major"), "Chapim-real");
    EXPECT_EQ(tax->common_names(V{"Canis lupus"}, "en")->size(), 0u);  // excluded name
    // `fr` was built without asking for "Canis lupus", so that name is missing from the map and is
    // reported. "Nobody here" is missing from it as well, but is not reported.
    EXPECT_EQ(*tax->nameless(V{"Parus major", "Canis lupus", "Nobody here"}, *fr), V{"Canis lupus"});
    auto idx = tax->index_common_names(V{"Haliaeetus leucocephalus", "Canis familiaris", "Aves"});
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx, (TaxonomyDb::NameMap{{"Haliaeetus leucocephalus", "Bald Eagle"}}));
    std::int64_t ids[] = {7, 20};
    auto counts = tax->name_counts(ids, V{"en"});
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->at(7), 2);  // "bald eagle" and "Bald Eagle" are canonical spellings each
    // The name is trimmed before the look-up, and a blank one gives nullopt rather than a match.
    EXPECT_EQ(tax->rank_name_exact(" Haliaeetus leucocephalus ", "de"), "Weißkopfseeadler");
    EXPECT_EQ(tax->rank_name_exact("  ", "de"), std::nullopt);
}

TEST_F(Names, IucnAndMarine) {
    V names = {"Haliaeetus leucocephalus", "Orcinus orca", "Canis familiaris", "Haliaeetus", "Parus oldus",
               "Orcinus orca"};
    // The map is sparse: a name without a status has no entry, so callers must not take absence
    // for a status. The repeated "Orcinus orca" appears once.
    auto iucn = tax->iucn_status(names);
    ASSERT_TRUE(iucn);
    EXPECT_EQ(*iucn, (std::map<std::string, std::string>{{"Haliaeetus leucocephalus", "LC"}, {"Orcinus orca", "DD"}}));
    auto marine = tax->marine_flags(names);
    ASSERT_TRUE(marine);
    // Six inputs hold five distinct names, and four of them get a flag. Unlike the status map, a
    // negative answer is stored as false, so an absent key and a false one mean different things.
    EXPECT_EQ(marine->size(), 4u);
    EXPECT_TRUE(marine->at("Orcinus orca"));
    EXPECT_FALSE(marine->at("Canis familiaris"));
    EXPECT_TRUE(tax->marine_flags(V{})->empty());
}

// The result is compared as raw text, so member order and spacing count as well as the values. The
// species member carries the full binomial here, unlike the bare epithet in taxonomy_of.
TEST_F(Names, ValidatedTaxonomyJson) {
    EXPECT_EQ(tax->validated_taxonomy_json("Haliaeetus leucocephalus (Bald Eagle)"),
              R"({"class":"Aves","family":"Accipitridae","genus":"Haliaeetus","kingdom":"Animalia","order":"Accipitriformes","phylum":"Chordata","species":"Haliaeetus leucocephalus"})");
    // A genus-level label adds a "rank" member and keeps the label itself as the species.
    EXPECT_EQ(tax->validated_taxonomy_json("Aus sp."),
              R"({"class":"Aves","family":"Paridae","genus":"Aus","kingdom":"Animalia","order":"Passeriformes","phylum":"Chordata","rank":"genus","species":"Aus sp."})");
    // No genus node in the tree: the first word stands in; no order either.
    EXPECT_EQ(tax->validated_taxonomy_json("Orcinus orca"),
              R"({"class":"Mammalia","family":"","genus":"Orcinus","kingdom":"Animalia","order":"","phylum":"Chordata","species":"Orcinus orca"})");
    // No known node, or nothing left once the parenthesis is cut off, gives no text at all instead
    // of a record with blank members.
    EXPECT_EQ(tax->validated_taxonomy_json("Nobody here"), std::nullopt);
    EXPECT_EQ(tax->validated_taxonomy_json("  (x)"), std::nullopt);
}

// ---------------------------------------------------------------- best name

TEST(BestName, RankingRules) {
    // The helper takes the preferred flag before the ordinal, while NameRow stores the ordinal
    // first. Every row it makes is canonical, so that flag plays no part in these cases.
    auto row = [](std::string n, std::string s, bool pref = false, std::optional<int> ord = {}) {
        return NameRow{std::move(n), std::move(s), ord, pref, true};
    };
    struct Case {
        const char* what;
        std::vector<NameRow> rows;
        std::string want;
    };
    // Each case lets an earlier key win against a later one. In the third, "Three", "three" and
    // "THREE" count together as three attestations and beat "One", although that has ordinal 1. In
    // the fourth, "Zed" without an ordinal loses to both others and 2 beats 3. An unknown source
    // ranks last but still supplies a name when nothing else is there.
    const Case cases[] = {
        {"capital spelling over preferred lower case", {row("grey heron", "ebird", true), row("Grey Heron", "inat")}, "Grey Heron"},
        {"source group before source rank", {row("A", "avilist"), row("B", "wikimedia")}, "B"},
        {"attestations before ordinal", {row("One", "inat", false, 1), row("Three", "inat"), row("three", "eol"), row("THREE", "x")}, "Three"},
        {"ordinal present first", {row("Zed", "inat"), row("Ant", "inat", false, 3), row("Bee", "inat", false, 2)}, "Bee"},
        {"unknown source last", {row("Zz", "mystery"), row("Aa", "bioclip")}, "Aa"},
        {"only unknown", {row("Zz", "mystery")}, "Zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = best_name(c.rows);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->name, c.want);
    }
    EXPECT_FALSE(best_name(std::vector<NameRow>{}));
    // The test for a small first letter knows accented letters, and a digit does not count as one.
    EXPECT_TRUE(starts_lowercase("élan"));
    EXPECT_FALSE(starts_lowercase("Élan"));
    EXPECT_FALSE(starts_lowercase("1x"));
    // The expression is run as plain text with no bound values, so the language code is checked
    // first. A quote or a capital letter gives no expression at all.
    EXPECT_FALSE(best_common_sql("n", "en'; DROP", true));
    EXPECT_FALSE(best_common_sql("n", "EN", true));
    EXPECT_TRUE(best_common_sql("n", "de", false));
}

// The SQL form against the in-memory form on random name tables, with DuckDB
// itself running the SQL.
TEST(BestName, SqlTwinAgreesWithMemory) {
    TempDir d;
    quillo_test::run_sql_file(d / "taxonomy.duckdb", quillo_test::read_schema("taxonomy_schema.sql"));
    auto t = TaxonomyDb::open(d / "taxonomy.duckdb");
    ASSERT_TRUE(t);
    auto& c = t->conn();
    // LIMIT 0 copies the columns of the real table without its rows, and CREATE TABLE AS does not
    // carry over constraints. Temporary tables belong to the connection, so all later statements
    // must go through `c`.
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE vn AS SELECT * FROM vernacular_names LIMIT 0; "
                       "CREATE TEMP TABLE nn(id BIGINT)"));
    const char* words[] = {"heron", "Heron", "grey heron", "Grey Heron", "égret", "Égret", "kite", "Kite", "aa"};
    const char* sources[] = {"ebird", "wikimedia", "avilist", "mdd", "ioc", "manual", "inat", "eol", "bioclip", "zz", "EBIRD"};
    // The seed is fixed and the standard defines the engine's output, so the same tables come up
    // on every platform and a failing trial number can be repeated. Plain remainders are used
    // because the library's distributions may differ between implementations.
    std::mt19937 rng(1234);
    for (bool canonical : {true, false}) {
        auto sql = best_common_sql("n", "en", canonical);
        ASSERT_TRUE(sql);
        // The loop below swaps the 21 characters of "FROM vernacular_names" and leaves WHERE in
        // place. The old table name becomes the alias of `vn`, so columns qualified with it still
        // resolve. The new text no longer matches the search, which ends the loop.
        std::string q = *sql;
        // Point the expression at the scratch table.
        for (std::size_t at; (at = q.find("FROM vernacular_names WHERE")) != std::string::npos;)
            q.replace(at, 21, "FROM vn vernacular_names");
        for (int trial = 0; trial < 60; ++trial) {
            ASSERT_TRUE(c.exec("DELETE FROM vn"));
            std::vector<NameRow> rows;
            // One to six rows, never none: an empty list has no best name and would fail the check
            // on `want`.
            int n = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < n; ++i) {
                // Values in a braced list are evaluated from left to right, so the draws happen in
                // a fixed order. About a quarter of the rows are non-canonical in the first mode;
                // in the second all are canonical, so the flag can't separate them.
                NameRow r{words[rng() % 9], sources[rng() % 11], std::nullopt, rng() % 3 == 0,
                          canonical ? rng() % 4 != 0 : true};
                if (rng() % 2) r.source_ordinal = static_cast<int>(rng() % 4);
                rows.push_back(r);
                // Node 1 and language 'en' are constant because they must match the outer row with
                // id 1 and the language the expression was built for. A differing value would make
                // the subquery find nothing.
                ASSERT_TRUE(c.execute("INSERT INTO vn VALUES (?, 1, ?, 'en', ?, ?, ?, ?)",
                                      quillo_core::db::params(i, r.name, r.source, r.source_ordinal, r.is_preferred,
                                                              r.is_canonical)));
            }
            auto got = c.query_str("SELECT " + q + " FROM (SELECT 1 AS id) n");
            ASSERT_TRUE(got) << got.error().to_string();
            auto want = best_name(rows);
            ASSERT_TRUE(want);
            // Rows with equal keys may be read in any order; the choice among
            // them is the same name.
            EXPECT_EQ(got->value_or("<null>"), want->name) << "trial " << trial << " canonical " << canonical;
        }
    }
}

}  // namespace
