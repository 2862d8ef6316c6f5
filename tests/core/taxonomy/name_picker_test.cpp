// The common-name picker (cascade groups, source order, spellings, the
// default name, former names), the alias search, and the group labels.
#include <gtest/gtest.h>

#include "core/taxonomy/group_label.h"
#include "core/taxonomy/names_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace quillo_core::taxonomy {
// Checks the names offered for a species, the alias search and the group labels, mostly as tables
// of inputs with the exact results expected. The database tests build a names fixture in a
// temporary directory, run extra SQL on it, open it and compare whole lists, so order counts as
// much as content. The label tests call plain functions and need no database. This printer makes a
// failed comparison of options readable; it stands in the namespace of NameOption because
// GoogleTest finds it by argument-dependent lookup.
void PrintTo(const NameOption& o, std::ostream* os) {
    *os << "{" << o.name << ", " << o.source << (o.is_resolved ? ", resolved" : "") << "}";
}
}  // namespace quillo_core::taxonomy

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;

// The extra SQL goes to the fixture builder, so its rows and column changes are in place before
// the database is opened. Callers declare the TempDir before the result: locals are destroyed in
// reverse order, so the database closes before its directory goes away.
quillo_core::Result<TaxonomyDb> open_fixture(const TempDir& dir, const std::string& extra = "") {
    quillo_test::make_names_fixture(dir.path(), extra);
    return TaxonomyDb::open(dir / "taxonomy.duckdb");
}

V item_names(const NameGroup& g) {
    V out;
    for (const auto& o : g.items) out.push_back(o.name);
    return out;
}

// Follows one rule through several species: groups come in the order asked, English is added at
// the end unless it was asked for, and the default is the first name of the first group that has
// one.
TEST(NamePicker, GroupsFollowTheCascade) {
    TempDir dir;
    auto tax = open_fixture(dir);
    ASSERT_TRUE(tax) << tax.error().to_string();

    // Asked in French: French first, English appended; entities stay as stored.
    auto fr = tax->name_groups(7, V{"fr"});
    ASSERT_TRUE(fr) << fr.error().to_string();
    ASSERT_EQ(fr->groups.size(), 2u);
    EXPECT_EQ(fr->groups[0].code, "fr");
    EXPECT_EQ(fr->groups[0].display_name, "Français");
    EXPECT_EQ(fr->groups[0].tier, 1u);
    // The two spellings read the same once the entities are decoded, yet both stay, since names
    // are compared as stored. The third value is is_resolved, true only for the default name.
    EXPECT_EQ(fr->groups[0].items,
              (std::vector<NameOption>{{"Pygargue &#224; t&#xea;te blanche", "wikimedia", true},
                                       {"Pygargue à tête blanche", "inat", false}}));
    EXPECT_EQ(fr->groups[1].code, "en");
    EXPECT_EQ(fr->groups[1].tier, 2u);
    // These two differ only in case and both are kept, each with its own source.
    EXPECT_EQ(fr->groups[1].items,
              (std::vector<NameOption>{{"bald eagle", "ebird", false}, {"Bald Eagle", "inat", false}}));
    EXPECT_EQ(fr->resolved, "Pygargue &#224; t&#xea;te blanche");
    EXPECT_EQ(to_json(fr->groups[1]).dump(),
              R"({"code":"en","display_name":"English","items":[{"is_resolved":false,"name":"bald eagle",)"
              R"("source":"ebird"},{"is_resolved":false,"name":"Bald Eagle","source":"inat"}],"tier":2})");

    // English asked first keeps its place; no second English group.
    auto enfr = tax->name_groups(7, V{"en", "fr"});
    ASSERT_TRUE(enfr);
    ASSERT_EQ(enfr->groups.size(), 2u);
    EXPECT_EQ(enfr->groups[0].code, "en");
    EXPECT_EQ(enfr->groups[1].code, "fr");
    EXPECT_EQ(enfr->resolved, "bald eagle");
    // The mark belongs to the answer and not to the stored name: the same French name was the
    // default above and is not one here, because English was asked first.
    EXPECT_TRUE(enfr->groups[0].items[0].is_resolved);
    EXPECT_FALSE(enfr->groups[1].items[0].is_resolved);

    // A regional code brings its fallback; empty groups stay; former names
    // are listed in order.
    auto pt = tax->name_groups(20, V{"pt-BR", "xx"});
    ASSERT_TRUE(pt) << pt.error().to_string();
    V codes, displays;
    for (const auto& g : pt->groups) {
        codes.push_back(g.code);
        displays.push_back(g.display_name);
    }
    // Two codes asked for give four groups: "pt-BR" is lowercased and followed by its base "pt",
    // then comes "xx", then the added English. A code without a known display name shows the code
    // itself.
    EXPECT_EQ(codes, (V{"pt-br", "pt", "xx", "en"}));
    EXPECT_EQ(displays, (V{"Português (Brasil)", "Português", "xx", "English"}));
    EXPECT_EQ(item_names(pt->groups[0]), V{"Chapim-real"});
    EXPECT_TRUE(pt->groups[1].items.empty());
    EXPECT_EQ(pt->resolved, "Chapim-real");
    EXPECT_EQ(pt->scientific, (V{"Blaumeise", "Parus oldus", "Parus veterus"}));

    // Nothing in any language: no default, the former names all the same.
    auto none = tax->name_groups(24, V{"en"});
    ASSERT_TRUE(none);
    ASSERT_EQ(none->groups.size(), 1u);
    EXPECT_TRUE(none->groups[0].items.empty());
    EXPECT_FALSE(none->resolved);
    EXPECT_EQ(none->scientific, (V{"Aus unus", "Homo nymus"}));

    // Another species' scientific name is never offered; a language code
    // stored in capitals still counts.
    auto wolf = tax->name_groups(13, V{"en"});
    ASSERT_TRUE(wolf);
    EXPECT_TRUE(wolf->groups[0].items.empty());
    auto orca = tax->name_groups(28, V{"en"});
    ASSERT_TRUE(orca);
    EXPECT_EQ(item_names(orca->groups[0]), V{"Orca"});
}

// Per case, the names of one species in English: the order the picker
// offers them in, and the one the best-name rule picks.
TEST(NamePicker, SourceOrderAgainstBestNameOrder) {
    struct Row {
        const char* name;
        const char* source;
        bool preferred;
        std::optional<int> ordinal;
    };
    // Here picker is the full order from name_groups and best the single name from common_names.
    // They part in the first two cases: the picker puts avilist before a preferred wikimedia name,
    // while the best-name rule takes the preferred one; and the picker puts mdd before ebird,
    // while the best-name rule takes ebird.
    struct Case {
        const char* what;
        std::vector<Row> rows;
        V picker;
        const char* best;
    };
    const std::vector<Case> cases = {
        {"source rank before preference",
         {{"Wiki Name", "wikimedia", true, {}}, {"Avi Name", "avilist", false, {}}},
         {"Avi Name", "Wiki Name"},
         "Wiki Name"},
        {"no source group in the picker",
         {{"Mdd Name", "mdd", false, {}}, {"Ebird Name", "ebird", false, {}}},
         {"Mdd Name", "Ebird Name"},
         "Ebird Name"},
        {"ordinal within a source, none last",
         {{"Second", "inat", false, 2}, {"First", "inat", false, 1}, {"Unnumbered", "inat", false, {}}},
         {"First", "Second", "Unnumbered"},
         "First"},
        {"preference within a source",
         {{"Plain", "eol", false, 1}, {"Chosen", "eol", true, 2}},
         {"Chosen", "Plain"},
         "Chosen"},
        {"unknown source last", {{"Zed", "zzz", false, {}}, {"Eol", "eol", false, {}}}, {"Eol", "Zed"}, "Eol"},
        {"then by name", {{"Beta", "inat", false, {}}, {"Alpha", "inat", false, {}}}, {"Alpha", "Beta"}, "Alpha"},
    };
    std::string sql;
    // Runs on across the cases and is never reset, so each name row has an id of its own: the 13
    // rows take 1000 to 1012.
    int vid = 1000;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets its own species, 200 to 205 for the six cases, so one database serves
        // them all without their names mixing.
        std::int64_t id = 200 + static_cast<std::int64_t>(i);
        sql += fmt::format("INSERT INTO nodes (id, scientific_name, rank, taxon_status) VALUES ({}, 'Casus n{}', "
                           "'species', 'accepted');",
                           id, i);
        // Names go between single quotes as they stand, so a new case with an apostrophe in a name
        // has to double it in the row.
        for (const auto& r : cases[i].rows)
            sql += fmt::format("INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, "
                               "is_preferred) VALUES ({}, {}, '{}', 'en', '{}', {}, {});",
                               vid++, id, r.name, r.source, r.ordinal ? std::to_string(*r.ordinal) : "NULL",
                               r.preferred);
    }
    TempDir dir;
    auto tax = open_fixture(dir, sql);
    ASSERT_TRUE(tax) << tax.error().to_string();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto g = tax->name_groups(200 + static_cast<std::int64_t>(i), V{"en"});
        ASSERT_TRUE(g) << g.error().to_string();
        EXPECT_EQ(item_names(g->groups[0]), cases[i].picker);
        // The default is the picker's first name, even where the best-name rule below picks
        // another.
        EXPECT_EQ(g->resolved, cases[i].picker.front());
        V sci = {fmt::format("Casus n{}", i)};
        auto best = tax->common_names(sci, "en");
        ASSERT_TRUE(best);
        EXPECT_EQ(best->at(sci[0]), cases[i].best);
    }
}

TEST(NamePicker, SpellingsWithAndWithoutCanonicalMarks) {
    // The added rows pull in opposite directions. The first differs from "Grey Heron" only in case
    // and is canonical; the second has another letter and is not. Each therefore shows up in just
    // one of the two blocks below.
    const std::string names =
        "INSERT INTO vernacular_names (id, node_id, name, language, source, is_preferred, is_canonical) VALUES "
        "(1001, 130, 'grey heron', 'en', 'inat', false, true), (1002, 130, 'Gray heron', 'en', 'inat', false, "
        "false);";
    {
        TempDir dir;
        auto tax = open_fixture(dir, names);
        ASSERT_TRUE(tax);
        ASSERT_TRUE(tax->has_is_canonical());
        auto g = tax->name_groups(130, V{"en"});
        ASSERT_TRUE(g) << g.error().to_string();
        // Only canonical rows, every spelling of them.
        EXPECT_EQ(item_names(g->groups[0]), (V{"Grey Heron", "grey heron"}));
    }
    {
        TempDir dir;
        // The column is dropped after the inserts, because they name it.
        auto tax = open_fixture(dir, names + "ALTER TABLE vernacular_names DROP COLUMN is_canonical;");
        ASSERT_TRUE(tax);
        ASSERT_FALSE(tax->has_is_canonical());
        auto g = tax->name_groups(130, V{"en"});
        ASSERT_TRUE(g) << g.error().to_string();
        // One option per spelling that differs only in case, the first in
        // picker order.
        EXPECT_EQ(item_names(g->groups[0]), (V{"Grey Heron", "Gray heron"}));
    }
}

TEST(AliasSearch, MatchedNamesTable) {
    TempDir dir;
    auto tax = open_fixture(dir);
    ASSERT_TRUE(tax) << tax.error().to_string();
    struct Case {
        const char* query;
        const char* lang;
        std::vector<AliasMatch> want;
    };
    // The language must match exactly here: "fr" finds the French name, while "FR" and "fra" match
    // none and fall back to the shortest name. A query also matches the start of a longer word, as
    // "fox" does in "Flying Foxes".
    const std::vector<Case> cases = {
        // A name starting with the whole query beats one in the chosen language.
        {"grey her", "fr", {{"Ardea cinerea", "Grey Heron", "en"}}},
        {"heron", "fr", {{"Ardea cinerea", "Great Grey Heron", "fr"}}},
        {"heron", "FR", {{"Ardea cinerea", "Grey Heron", "en"}}},
        {"heron", "fra", {{"Ardea cinerea", "Grey Heron", "en"}}},
        // One triple per species, in search order; the shortest name wins.
        {"fox", "en",
         {{"Vulpes corsac", "Corsac Fox", "en"},
          {"Vulpes vulpes", "Red Fox", "en"},
          {"Pteropus giganteus", "Flying Foxes", "en"}}},
        {"  ", "en", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.lang);
        auto r = tax->search_aliases(c.query, 10, c.lang);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(GroupLabel, LabelsTable) {
    namespace gl = quillo_core::group_label;
    struct Case {
        const char* key;
        const char* lang;
        const char* label;
        std::optional<std::string> exact;
    };
    // The language is cut to its first two characters and lowercased, so "de_DE" becomes "de".
    // When that has no label, group_label falls back to English, and for an unknown key to the key
    // itself, while group_label_exact gives nullopt. Keys are case-sensitive: "Bird" is unknown.
    const Case cases[] = {
        {"bird", "fr-CA", "Oiseaux", "Oiseaux"},
        {"bird", "pt-BR", "Birds", std::nullopt},
        {"bird", "", "Birds", std::nullopt},
        {"bird", "f", "Birds", std::nullopt},
        {"mammal", "nl", "Mammals", std::nullopt},
        {"mammal", "JA", "哺乳類", "哺乳類"},
        {"insect", "de_DE", "Insekten & Spinnentiere", "Insekten & Spinnentiere"},
        {"marine animals", "es", "Bajo el mar", "Bajo el mar"},
        // A first character of two bytes forms a code the table lacks; the
        // first two bytes of a three-byte character form none.
        {"bird", "é", "Birds", std::nullopt},
        {"bird", "日本", "Birds", std::nullopt},
        {"Bird", "fr", "Bird", std::nullopt},
        {"fish", "fr", "fish", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.lang);
        EXPECT_EQ(gl::group_label(c.key, c.lang), c.label);
        EXPECT_EQ(gl::group_label_exact(c.key, c.lang), c.exact);
    }
}

TEST(GroupLabel, AliasesTable) {
    namespace gl = quillo_core::group_label;
    struct Case {
        const char* text;
        V want;
    };
    // The text may be a key or a label in any listed language, with outer spaces ignored but case
    // respected, so "birds" finds nothing. The key comes first, then the labels, each spelling
    // once: "Reptiles" gives five entries where "bird" has seven.
    const Case cases[] = {
        {" Vögel ", {"bird", "Birds", "Oiseaux", "Vögel", "Aves", "Uccelli", "鳥類"}},
        {"Reptiles", {"reptiles", "Reptiles", "Reptilien", "Rettili", "爬虫類"}},
        {"mammal", {"mammal", "Mammals", "Mammifères", "Säugetiere", "Mamíferos", "Mammiferi", "哺乳類"}},
        {"海の生き物", {"marine animals", "Under the Sea", "Sous la mer", "Unter dem Meer", "Bajo el mar",
                   "Sotto il mare", "海の生き物"}},
        {"birds", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(gl::aliases_of_label(c.text), c.want) << c.text;
    // This lookup starts from a key and returns an unknown one as its only alias, where
    // aliases_of_label returns an empty list for unknown text.
    EXPECT_EQ(gl::group_label_aliases("fish"), V{"fish"});
    EXPECT_EQ(gl::group_label_aliases(""), V{""});
}

}  // namespace
