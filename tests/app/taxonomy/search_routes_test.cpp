// The taxonomy search routes over HTTP: text gates, limits, the widening of
// the search by regional forms, and the answers without a taxonomy.
#include "app/taxonomy/search_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/taxonomy/served_taxonomy.h"

namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// 150 species of one genus, each with an English name, to see the limits.
constexpr const char* kMany = R"SQL(
INSERT INTO nodes (id, scientific_name, rank, parent_id, taxon_status)
  SELECT 1000 + i, 'Corvus testus' || i, 'species', 31, 'accepted' FROM range(150) t(i);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred)
  SELECT 1000 + i, 1000 + i, 'Testbird ' || i, 'en', 'inat', 1, true FROM range(150) t(i);
)SQL";

// Serves the routes over a loopback port and adds 150 birds of one genus, more than the highest
// row limit tested here (100), so that a cut is visible.
struct SearchRoutes : taxonomy_test::ServedTaxonomy {
    // Hides the base method of the same name, so a test here that installs a taxonomy gets the
    // extra birds.
    void install() { ServedTaxonomy::install(kMany); }
    // The "name" (or "sci") of every row, with the trinomial of a widened one.
    V names(const json& rows) {
        V out;
        for (const auto& r : rows) {
            // Takes "sci" first and falls back to "name", so one helper reads rows of either
            // shape.
            std::string n = r.contains("sci") ? r["sci"].get<std::string>() : r["name"].get<std::string>();
            // A row without a form, or with a null one, keeps its plain name. This is how the
            // tests tell a widened hit from a direct one.
            if (r.contains("subspecies") && r["subspecies"].is_object()) n += " / " + r["subspecies"]["trinomial"].get<std::string>();
            out.push_back(n);
        }
        return out;
    }
};

TEST_F(SearchRoutes, WithoutATaxonomyOrEnoughText) {
    const json none = {{"taxa", json::array()}, {"error", "taxonomy not loaded"}};
    // These texts are long enough for their routes, so the missing taxonomy is reported. The reply
    // is still a 200, which get() checks.
    EXPECT_EQ(get("/taxonomy/search?q=robin"), none);
    const json no_matches = {{"matches", json::array()}, {"error", "taxonomy not loaded"}};
    EXPECT_EQ(get("/taxonomy/alias-search?q=rob"), no_matches);
    EXPECT_EQ(get("/taxonomy/old-name-search?q=pa"), no_matches);
    EXPECT_EQ(get("/taxonomy/subspecies-search?q=ar"), no_matches);
    // Texts under a route's gate answer empty before the taxonomy is asked.
    const json empty = {{"matches", json::array()}};
    // The text is trimmed and then counted in characters, not bytes: "ré" has two, and this route
    // wants three. The other two routes want two, so "pa" and "ar" pass above while "p" and "a" do
    // not.
    EXPECT_EQ(get("/taxonomy/alias-search?q=%20r%C3%A9%20"), empty) << "two characters, three bytes";
    EXPECT_EQ(get("/taxonomy/old-name-search?q=p"), empty);
    EXPECT_EQ(get("/taxonomy/subspecies-search?q=%20a"), empty);
}

TEST_F(SearchRoutes, QueryIsReadStrictly) {
    for (const char* bad : {"/taxonomy/search?q=x&forms=yes", "/taxonomy/search?q=x&limit=-1",
                            "/taxonomy/search?q=x&q=y", "/taxonomy/alias-search?limit=ten"}) {
        // Goes to the client directly, because get() expects a 200.
        auto r = client->request("GET", bad);
        EXPECT_EQ(r.status, 400) << bad;
        // Only the start of the message is compared; what follows it may differ from case to case.
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << bad << ": " << r.body;
    }
}

TEST_F(SearchRoutes, LimitsAreCutToEachRoutesMaximum) {
    install();
    struct Case {
        const char* path;
        const char* key;
        std::size_t rows;
    };
    // With 150 matches the row count shows the limit itself: 20 by default and at most 100 for the
    // search, 12 and 50 for the aliases. A limit of 0 means no rows, not the default, and a blank
    // text finds nothing.
    const Case cases[] = {
        {"/taxonomy/search?q=testbird", "taxa", 20},
        {"/taxonomy/search?q=testbird&limit=0", "taxa", 0},
        {"/taxonomy/search?q=testbird&limit=500", "taxa", 100},
        {"/taxonomy/search?q=%20%20", "taxa", 0},
        {"/taxonomy/alias-search?q=testbird", "matches", 12},
        {"/taxonomy/alias-search?q=testbird&limit=500", "matches", 50},
        {"/taxonomy/alias-search?q=testbird&limit=0", "matches", 0},
    };
    for (const auto& k : cases) EXPECT_EQ(get(k.path)[k.key].size(), k.rows) << k.path;
}

TEST_F(SearchRoutes, SearchWidensByFormsOnlyForSpeciesAndTwoCharacters) {
    install();
    // Bewick's Swan is a form of the Tundra Swan, which its own names do not match.
    const V widened = {"Cygnus columbianus / Cygnus columbianus bewickii"};
    struct Case {
        const char* query;
        V want;
    };
    // The form is found only when asked for and when species are among the wanted ranks. The ranks
    // are split at commas and trimmed, so "genus, species" still widens.
    const Case cases[] = {
        {"q=bewick", {}},
        {"q=bewick&forms=true", widened},
        {"q=bewick&forms=true&rank=genus", {}},
        {"q=bewick&forms=true&rank=genus,%20species", widened},
        {"q=b&forms=true&limit=100&rank=family", {}},
        // Found by its own name and by two of its forms: listed once, plainly.
        {"q=swan&forms=true", {"Cygnus columbianus", "Anatidae"}},
    };
    // Compares whole lists, so order and duplicates count too.
    for (const auto& k : cases) EXPECT_EQ(names(get(std::string("/taxonomy/search?") + k.query)["taxa"]), k.want) << k.query;

    // The row describes the species, with its own id, parent and common name. The form that
    // matched is nested under "subspecies".
    const json row = get("/taxonomy/search?q=bewick&forms=true")["taxa"][0];
    EXPECT_EQ(row["id"], 58);
    EXPECT_EQ(row["common"], "Tundra Swan");
    EXPECT_EQ(row["parent_id"], 37);
    EXPECT_EQ(row["subspecies"], (json{{"trinomial", "Cygnus columbianus bewickii"},
                                       {"name", "Bewick's Swan"},
                                       {"matched", "Bewick's Swan"}}));
}

TEST_F(SearchRoutes, AliasOldNameAndSubspeciesMatches) {
    install();
    // An alias row tells which name matched and its language; for a regional form's name, as in
    // the next check, the language is null.
    EXPECT_EQ(get("/taxonomy/alias-search?q=robin")["matches"],
              (json{{{"sci", "Erithacus rubecula"}, {"matched", "Robin"}, {"lang", "en"}}}));
    EXPECT_EQ(get("/taxonomy/alias-search?q=bewick")["matches"],
              (json{{{"sci", "Cygnus columbianus bewickii"}, {"matched", "Bewick's Swan"}, {"lang", nullptr}}}));
    EXPECT_EQ(get("/taxonomy/alias-search?q=bewickii")["matches"], json::array())
        << "a form found by its trinomial alone is no alias";

    // The text may stop within a word: "parus caer" finds the old name "Parus caeruleus", and the
    // answer leads with the current name.
    EXPECT_EQ(get("/taxonomy/old-name-search?q=parus%20caer")["matches"],
              (json{{{"id", 55}, {"name", "Cyanistes caeruleus"}, {"common", "Eurasian Blue Tit"},
                     {"oldName", "Parus caeruleus"}}}));

    // The form's name follows the naming languages.
    state.naming->name_language.set("fr");
    // The query matches the English "Arctic Wolf", which is returned as "matched", while
    // "subspecies" shows the French name now in force.
    EXPECT_EQ(get("/taxonomy/subspecies-search?q=arctic")["matches"],
              (json{{{"id", 62}, {"name", "Canis lupus"}, {"common", "Gray Wolf"},
                     {"trinomial", "Canis lupus arctos"}, {"subspecies", "Loup arctique"},
                     {"matched", "Arctic Wolf"}}}));
}

}  // namespace
