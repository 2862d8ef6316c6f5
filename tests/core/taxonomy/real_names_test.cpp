// The name look-ups on the real taxonomy built from WordNet and CLDR
// (skipped when it has not been built, except under CI or
// QUILLO_REQUIRE_FIXTURES), and the name key against an independent
// reference computed by Python (tools/name_key_oracle.py).
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/thesaurus_lookup.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_core::thesaurus::ThesaurusCandidate;
using V = std::vector<std::string>;
namespace db = quillo_core::db;

std::optional<std::string> python_missing() {
    if (std::system("/usr/bin/python3 -c 'import unicodedata, json' >/dev/null 2>&1") != 0)
        return std::string("python3 is not installed (scripts/bootstrap)");
    return std::nullopt;
}

// The reference keys of `texts`, in order; empty when the script failed.
V python_keys(const V& texts) {
    quillo_test::TempDir dir;
    {
        std::ofstream in(dir / "in.jsonl", std::ios::binary);
        for (const auto& t : texts) in << nlohmann::json(t).dump() << '\n';
    }
    const std::string cmd = fmt::format("/usr/bin/python3 {}/tools/name_key_oracle.py '{}' '{}'", QUILLO_SOURCE_DIR,
                                        (dir / "in.jsonl").string(), (dir / "out.jsonl").string());
    if (std::system(cmd.c_str()) != 0) return {};
    V out;
    std::ifstream res(dir / "out.jsonl", std::ios::binary);
    for (std::string line; std::getline(res, line);) out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
}

// (text, key) of every row of `sql`, whose single column is the text.
std::vector<std::pair<std::string, std::string>> duckdb_keys(db::Connection& c, const std::string& sql,
                                                            const db::Params& p = {}) {
    std::vector<std::pair<std::string, std::string>> out;
    auto res = c.query("SELECT x, " + name_key_sql("x") + " FROM (" + sql + ") t(x) ORDER BY x", p);
    EXPECT_TRUE(res) << res.error().to_string();
    if (!res) return out;
    auto rows = res->rows();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.emplace_back(r.str(0), r.str(1));
    return out;
}

// DuckDB strips accents by canonical decomposition only, while the
// reference decomposes compatibility characters too (NFKD): ligatures,
// full-width and circled forms, superscripts and the DŽ digraphs spell out
// their letters in the reference and vanish from the database's key. No
// name of the built taxonomy holds such a character; a keyword that does
// matches nothing through them.
TEST(NameKey, HardCasesAgainstTheReference) {
    QUILLO_NEED_FIXTURES(python_missing());
    struct Case {
        const char* text;
        const char* key;
        const char* reference = nullptr;  // when the reference differs
    };
    const std::vector<Case> cases = {
        {"Œil-de-bœuf", "oeil de boeuf"},
        {"Æsir", "aesir"},
        {"Weißkopfseeadler", "weisskopfseeadler"},
        {"GROẞ", "gross"},
        {"Rüppell’s Vulture", "ruppell s vulture"},
        {"O'Neil's  hawk-eagle", "o neil s hawk eagle"},
        {"Pygargue à tête blanche", "pygargue a tete blanche"},
        {"bird‐of‑paradise", "bird of paradise"},  // U+2010 and U+2011 hyphens
        {"  Grey.Heron  ", "grey heron"},
        {"Ørn", "rn"},        // ø, ł and đ have no decomposition: dropped on both sides
        {"Łoś", "os"},
        {"İbis", "ibis"},
        {"Ångström 2", "angstrom 2"},
        {"Hạ Long", "ha long"},
        {"ﬁnch", "nch", "finch"},
        {"Ｆｏｘ", "", "fox"},
        {"x²", "x", "x2"},
        {"Ǆemal", "emal", "dzemal"},
        {"ワシ", ""},
        {"", ""},
    };
    auto d = db::Database::open(":memory:");
    ASSERT_TRUE(d);
    auto c = db::Connection::open(*d);
    ASSERT_TRUE(c);
    V texts;
    for (const auto& k : cases) texts.emplace_back(k.text);
    auto ref = python_keys(texts);
    ASSERT_EQ(ref.size(), cases.size()) << "the reference script failed";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        auto row = c->query_str("SELECT " + name_key_sql("?"), db::params(cases[i].text));
        ASSERT_TRUE(row) << row.error().to_string();
        EXPECT_EQ(row->value_or("<null>"), cases[i].key);
        EXPECT_EQ(ref[i], cases[i].reference ? cases[i].reference : cases[i].key);
    }
}

class RealNames : public quillo_test::RealTaxonomyTest {};

TEST_F(RealNames, NameKeyAgreesWithTheReferenceOnEveryName) {
    QUILLO_NEED_FIXTURES(python_missing());
    auto keys = duckdb_keys(tax->conn(),
                            "SELECT DISTINCT x FROM (SELECT scientific_name FROM nodes UNION ALL SELECT name FROM "
                            "vernacular_names UNION ALL SELECT synonym_name FROM taxon_synonyms) n(x)");
    ASSERT_GT(keys.size(), 10'000u);
    V texts;
    for (const auto& [t, _] : keys) texts.push_back(t);
    auto ref = python_keys(texts);
    ASSERT_EQ(ref.size(), keys.size()) << "the reference script failed";
    std::size_t differ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].second != ref[i] && ++differ <= 20)
            ADD_FAILURE() << keys[i].first << ": database " << keys[i].second << ", reference " << ref[i];
    EXPECT_EQ(differ, 0u);
}

TEST_F(RealNames, SearchFindsTheBaldEagleAndFamilies) {
    auto eagle = tax->search("bald eagle", 10, std::nullopt, "en");
    ASSERT_TRUE(eagle) << eagle.error().to_string();
    ASSERT_FALSE(eagle->empty());
    EXPECT_EQ(eagle->front().name, "Haliaeetus leucocephalus");
    EXPECT_EQ(eagle->front().common, "bald eagle");

    // A family by a piece of its scientific name, with the rank filter and
    // without it.
    for (std::optional<std::string> ranks : {std::optional<std::string>("family"), std::optional<std::string>()}) {
        auto fam = tax->search("ccipitri", 20, ranks, "en");
        ASSERT_TRUE(fam) << fam.error().to_string();
        EXPECT_TRUE(std::any_of(fam->begin(), fam->end(), [](const Taxon& t) {
            return t.name == "Accipitridae" && t.rank == "family";
        }));
    }
    auto owls = tax->search("owl", 50, std::string("family"), "en");
    ASSERT_TRUE(owls);
    ASSERT_FALSE(owls->empty());
    EXPECT_EQ(owls->front().name, "Strigidae");
}

TEST_F(RealNames, PickerOfTheBaldEagleListsItsWordNetNames) {
    auto node = tax->by_name("Haliaeetus leucocephalus");
    ASSERT_TRUE(node && *node);
    auto wordnet = tax->conn().query("SELECT name FROM vernacular_names WHERE node_id = ? AND language = 'en' AND "
                                     "source = 'wordnet' ORDER BY source_ordinal, name",
                                     db::params((*node)->id));
    ASSERT_TRUE(wordnet);
    auto rows = wordnet->rows();
    ASSERT_TRUE(rows);
    V want;
    for (const auto& r : *rows) want.push_back(r.str(0));
    ASSERT_FALSE(want.empty());

    auto g = tax->name_groups((*node)->id, V{"en"});
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_EQ(g->groups.size(), 1u);
    const auto& en = g->groups[0];
    EXPECT_EQ(en.code, "en");
    V listed;
    for (const auto& o : en.items)
        if (o.source == "wordnet") listed.push_back(o.name);
    EXPECT_EQ(listed, want);
    ASSERT_FALSE(en.items.empty());
    EXPECT_EQ(en.items.front().name, want.front());
    EXPECT_TRUE(en.items.front().is_resolved);
    EXPECT_EQ(g->resolved, want.front());
    EXPECT_EQ(std::count_if(en.items.begin(), en.items.end(), [](const NameOption& o) { return o.is_resolved; }), 1);
}

// A keyword tree as photographers write one: common names in several
// languages, binomials with typos, former names, families, accents, case.
TEST_F(RealNames, ThesaurusResolvesAPhotographersKeywordTree) {
    const std::string eagle = "Haliaeetus leucocephalus";
    struct Leaf {
        const char* text;
        std::vector<std::pair<std::string, bool>> want;  // species, exact
    };
    const std::vector<Leaf> leaves = {
        {"Bald Eagle", {{eagle, true}}},
        {"  haliaeetus LEUCOCEPHALUS", {{eagle, true}}},
        {"Haliaeetus-leucocephalus", {{eagle, false}}},
        {"Águila", {{eagle, true}}},
        {"Aguila", {{eagle, false}}},
        {"ADLER", {{eagle, true}}},
        {"ワシ", {{eagle, true}}},
        {"RED FOX", {{"Vulpes fulva", true}, {"Vulpes vulpes", true}}},
        {"Blue Tit", {{"Parus caeruleus", true}}},
        // Former names lead to the species that bears them now.
        {"Richmondena cardinalis", {{"Cardinalis cardinalis", true}}},
        {"English Sparrow", {{"Passer domesticus", true}}},
        // Typos and other spellings find nothing here; near_species below.
        {"Haliaetus leucocephalus", {}},
        {"Erithacus rubecula", {}},
    };
    V texts;
    for (const auto& l : leaves) texts.emplace_back(l.text);
    auto got = tax->thesaurus_species(texts);
    ASSERT_TRUE(got) << got.error().to_string();
    for (const auto& l : leaves) {
        SCOPED_TRACE(l.text);
        std::vector<std::pair<std::string, bool>> seen;
        if (auto it = got->find(l.text); it != got->end())
            for (const auto& c : it->second) seen.emplace_back(c.scientific, c.exact);
        EXPECT_EQ(seen, l.want);
    }

    // Families and other higher ranks, by scientific or common name.
    auto higher = tax->thesaurus_higher_ranks(V{"Accipitridae", "owl", "Penguin", "Bald Eagle", "falconiformes"});
    ASSERT_TRUE(higher) << higher.error().to_string();
    EXPECT_EQ(*higher, (std::set<std::string>{"Accipitridae", "Penguin", "falconiformes", "owl"}));

    // One-letter typos within the species' order; the same in another
    // order finds nothing.
    struct Near {
        const char* text;
        const char* order;
        V want;
    };
    const std::vector<Near> near = {
        {"Haliaetus leucocephalus", "Falconiformes", {eagle}},
        {"Haliaetus leucocephalus", "Passeriformes", {}},
        {"Erithacus rubecula", "Passeriformes", {"Erithacus rubecola"}},
        {"Erithacus rubecula", "Falconiformes", {}},
        {"Haliaetus leucocefalus", "Falconiformes", {}},
    };
    for (const auto& n : near) {
        SCOPED_TRACE(std::string(n.text) + " / " + n.order);
        auto r = tax->thesaurus_near_species(n.text, n.order);
        ASSERT_TRUE(r) << r.error().to_string();
        V names;
        for (const auto& c : *r) names.push_back(c.scientific);
        EXPECT_EQ(names, n.want);
    }
}

// Without the key rule for names in other scripts, a keyword written in
// one would match every name of the file in which no Latin letter
// survives: a third of the built taxonomy's common names.
TEST_F(RealNames, NamesInOtherScriptsMatchOnlyThemselves) {
    auto empty = tax->conn().query_i64("SELECT count(*) FROM vernacular_names WHERE " + name_key_sql("name") +
                                       " = ''");
    ASSERT_TRUE(empty && *empty);
    EXPECT_GT(**empty, 1000);
    auto got = tax->thesaurus_species(V{"ワシ", "орел"});
    ASSERT_TRUE(got) << got.error().to_string();
    for (const auto& [text, list] : *got) {
        SCOPED_TRACE(text);
        EXPECT_LE(list.size(), 3u);
        for (const auto& c : list) EXPECT_TRUE(c.exact);
    }
}

}  // namespace
