// The common-name routes over HTTP: batches of common names with the user's
// choices laid over them, the name picker, name counts, storing and clearing
// a choice, and the locales, with and without a taxonomy.
#include "app/taxonomy/naming_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/taxonomy/served_taxonomy.h"

namespace {

using nlohmann::json;

// Turdus merula carries catalog id 123 and an index name; Cygnus olor (59)
// has no common name at all.
constexpr const char* kCatalog = R"SQL(
UPDATE nodes SET bioclip_catalog_id = 123 WHERE id = 52;
INSERT INTO bioclip_catalog (catalog_id, genus, species_epithet, common_name) VALUES
 (123, 'Turdus', 'merula', 'Common Blackbird'), (124, 'Turdus', 'merula', 'Blackbird');
)SQL";

// Tests that call install() get the fixture's taxonomy with kCatalog laid over it; those that
// don't call it exercise the routes without a taxonomy.
struct NamingRoutes : taxonomy_test::ServedTaxonomy {
    void install() { ServedTaxonomy::install(kCatalog); }
};

TEST_F(NamingRoutes, WithoutATaxonomyTheReadRoutesAnswerEmpty) {
    EXPECT_EQ(get("/taxonomy/common-names?names=Turdus%20merula"),
              (json{{"names", json::object()}, {"error", "taxonomy not loaded"}}));
    EXPECT_EQ(post("/taxonomy/common-names", {{"names", {"Turdus merula"}}}),
              (json{{"names", json::object()}, {"error", "taxonomy not loaded"}}));
    // The picker has no collection to leave empty, so the error stands alone. The locales below do
    // the opposite: an empty list and no error.
    EXPECT_EQ(get("/taxonomy/name-options?nodeId=52"), (json{{"error", "taxonomy not loaded"}}));
    EXPECT_EQ(post("/taxonomy/name-counts", json::object()),
              (json{{"counts", json::object()}, {"error", "taxonomy not loaded"}}));
    EXPECT_EQ(get("/taxonomy/locales"), (json{{"locales", json::array()}}));
}

TEST_F(NamingRoutes, CommonNamesOfABatch) {
    install();
    // Five entries, one of each kind: a current name, a blank one that is dropped, a former name,
    // an unknown name, and a known species without any common name.
    const json all = get("/taxonomy/common-names?names=Turdus%20merula,%20%20,Parus%20caeruleus,Nemo%20nemo,"
                         "Cygnus%20olor&langs=fr");
    EXPECT_EQ(all["names"], (json{{"Turdus merula", "Merle noir"}, {"Parus caeruleus", "Mésange bleue"}}))
        << "a former name keeps the spelling asked";
    // Holds only names whose accepted name differs from the one asked, so Turdus merula is absent.
    EXPECT_EQ(all["scientific"], (json{{"Parus caeruleus", "Cyanistes caeruleus"}}));
    // kCatalog has two rows for this species, and the expected name is that of 124, not of 123,
    // although node 52 carries 123. Neither the lower id nor the node's own id decides.
    EXPECT_EQ(all["index"], (json{{"Turdus merula", "Blackbird"}})) << "the first catalog name";
    EXPECT_EQ(all["nameless"], (json{"Cygnus olor"})) << "known, unnamed; the unknown name is nowhere";
    EXPECT_EQ(all["former"], (json{{"Parus caeruleus", {"Cyanistes caeruleus"}}}));

    // Without names all five keys are still there, each with an empty value of its own type; a
    // missing key would fail the comparison.
    EXPECT_EQ(get("/taxonomy/common-names"), (json{{"names", json::object()},
                                                   {"scientific", json::object()},
                                                   {"index", json::object()},
                                                   {"nameless", json::array()},
                                                   {"former", json::object()}}));

    // Only "1" is strict: the fox has an English name only.
    EXPECT_EQ(get("/taxonomy/common-names?names=Vulpes%20vulpes&langs=fr&strict=true")["names"],
              (json{{"Vulpes vulpes", "Red Fox"}}));
    // The same request as above but with strict=1: the English fallback is gone, so the species
    // moves from names to nameless although an English name exists.
    const json strict = get("/taxonomy/common-names?names=Vulpes%20vulpes&langs=fr&strict=1");
    EXPECT_EQ(strict["names"], json::object());
    EXPECT_EQ(strict["nameless"], (json{"Vulpes vulpes"}));
    // A choice in English is laid over with the cascade that ends in
    // English, strict or not.
    post("/taxonomy/name-choice", {{"nodeId", 64}, {"language", "en"}, {"name", "Red Fox"}});
    EXPECT_EQ(get("/taxonomy/common-names?names=Vulpes%20vulpes&langs=fr&strict=1")["names"],
              (json{{"Vulpes vulpes", "Red Fox"}}));
}

TEST_F(NamingRoutes, CommonNamesBodyAddsRegionalForms) {
    install();
    const json de = post("/taxonomy/common-names",
                         {{"names", {"Cygnus columbianus bewickii", "Canis lupus familiaris", "Cygnus olor"}},
                          {"langs", {"de"}}});
    // Canis lupus familiaris answers with its own trinomial and so counts as named, while the
    // species Cygnus olor gets no entry here and is listed as nameless below.
    EXPECT_EQ(de["names"], (json{{"Cygnus columbianus bewickii", "Zwergschwan"},
                                 {"Canis lupus familiaris", "Canis lupus familiaris"}}));
    EXPECT_EQ(de["index"], (json{{"Cygnus columbianus bewickii", "Bewick's Swan"}}))
        << "the English name only where it differs from the local name and the trinomial";
    EXPECT_EQ(de["nameless"], (json{"Cygnus olor"}));

    // The user's form choice comes last and wins; no languages means English.
    post("/taxonomy/name-choice",
         {{"form", "cygnus columbianus BEWICKII"}, {"language", "en"}, {"name", "Bewick's Swan"}});
    // The choice was stored as "cygnus columbianus BEWICKII" and is found under the usual
    // spelling, so forms are matched without regard to case.
    const json en = post("/taxonomy/common-names", {{"names", {"Cygnus columbianus bewickii"}}, {"langs", json::array()}});
    EXPECT_EQ(en["names"], (json{{"Cygnus columbianus bewickii", "Bewick's Swan"}}));

    EXPECT_EQ(call("POST", "/taxonomy/common-names", {{"langs", {"en"}}}).first, 422) << "names are required";
    // A bare string is refused, not taken as a list of one.
    EXPECT_EQ(call("POST", "/taxonomy/common-names", {{"names", "Turdus merula"}}).first, 422);
}

TEST_F(NamingRoutes, NamePickerOfASpeciesOrAForm) {
    install();
    // The encoded spaces around the name are trimmed, as the form in the answer shows.
    const json form = get("/taxonomy/name-options?name=%20Cygnus%20columbianus%20bewickii%20&lang=de");
    // A form has no node of its own: node is null and form carries the trinomial. A species,
    // below, has a node and no form key at all.
    EXPECT_EQ(form["node"], nullptr);
    EXPECT_EQ(form["form"], "Cygnus columbianus bewickii");
    EXPECT_EQ(form["resolved"], "Zwergschwan");
    EXPECT_EQ(form["count"], 2) << "de and en, each with one name";
    EXPECT_EQ(form["scientific"], json::array());

    const json species = get("/taxonomy/name-options?name=Erithacus%20rubecula&lang=fr");
    EXPECT_EQ(species["node"], 53);
    // species is const, and operator[] must not be used there with an absent key, so the check
    // goes through contains.
    EXPECT_FALSE(species.contains("form"));
    // Stops the test before groups[0] is read from an empty list. The language asked for comes
    // first.
    ASSERT_EQ(species["groups"].size(), 2u);
    EXPECT_EQ(species["groups"][0]["code"], "fr");
    // resolved is filled without any choice by the user; chosen and chosenLanguage stay null until
    // one is stored.
    EXPECT_EQ(species["resolved"], "Rougegorge familier");
    EXPECT_EQ(species["chosen"], nullptr);
    EXPECT_EQ(species["chosenLanguage"], nullptr);

    // Catalog id 123 alone leads to node 52, as the next line shows, so the answer 64 can only
    // come from nodeId.
    EXPECT_EQ(get("/taxonomy/name-options?nodeId=64&catalogId=123")["node"], 64) << "nodeId first";
    EXPECT_EQ(get("/taxonomy/name-options?catalogId=123")["node"], 52);
    EXPECT_EQ(get("/taxonomy/name-options?name=Parus%20caeruleus")["node"], 55) << "a former name";
    // An unknown name, an unknown catalog id and a request that names nothing all get the same
    // 404.
    for (const char* path : {"/taxonomy/name-options?name=Nemo%20nemo", "/taxonomy/name-options?catalogId=9",
                             "/taxonomy/name-options"}) {
        auto [status, body] = call("GET", path);
        EXPECT_EQ(status, 404) << path;
        EXPECT_EQ(body, (json{{"error", "species not found"}})) << path;
    }
    // A nodeId that isn't a number is a malformed query and gets 400, unlike the 404 for a species
    // that can't be found. In a JSON body a wrong type gets 422 instead.
    EXPECT_EQ(call("GET", "/taxonomy/name-options?nodeId=x").first, 400);

    // A choice only in English, asked in French.
    post("/taxonomy/name-choice", {{"nodeId", 53}, {"language", "en"}, {"name", "Robin"}});
    // The choice was stored under en and still shows when fr is asked; chosenLanguage tells the
    // caller where it came from.
    const json chosen = get("/taxonomy/name-options?nodeId=53&lang=fr");
    EXPECT_EQ(chosen["chosen"], "Robin");
    EXPECT_EQ(chosen["chosenLanguage"], "en");
}

TEST_F(NamingRoutes, NameCountsByNameCatalogIdAndForm) {
    install();
    // Stored by node 52 but reported further down under "123", the catalog id the request uses for
    // that species.
    post("/taxonomy/name-choice", {{"nodeId", 52}, {"language", "fr"}, {"name", "Merle noir"}});
    post("/taxonomy/name-choice", {{"form", "Canis lupus arctos"}, {"language", "fr"}, {"name", "Loup arctique"}});
    const json got = post("/taxonomy/name-counts",
                          {{"names", {"Erithacus rubecula", "Cygnus olor", "Nemo nemo", "Canis lupus arctos"}},
                           {"catalogIds", {123, 999}},
                           {"lang", "fr"}});
    // Names and catalog ids share one object, the ids as decimal strings. A count of 0 means known
    // but unnamed, as for Cygnus olor, while Nemo nemo and 999 are simply absent.
    EXPECT_EQ(got["counts"], (json{{"Erithacus rubecula", 4},
                                   {"Cygnus olor", 0},
                                   {"123", 2},
                                   {"Canis lupus arctos", 2}}))
        << "fr and en names; an unresolved name or id gets no key";
    // Only keys with a stored choice appear: Erithacus rubecula has 4 names to count but no entry
    // here.
    EXPECT_EQ(got["chosen"], (json{{"123", "Merle noir"}, {"Canis lupus arctos", "Loup arctique"}}));
}

TEST_F(NamingRoutes, NameChoiceStoresClearsAndRefuses) {
    install();
    // The reply is compared whole, so a stray or missing key fails too; the answer for a form, for
    // example, must not contain a node.
    struct Case {
        const char* name;
        json body;
        long status;
        json reply;
    };
    // The cases run in order against one database and build on each other: the second clears what
    // the first stored. A new or moved case can change the table contents checked after the loop.
    const Case cases[] = {
        {"language trimmed and lower-cased", {{"nodeId", 52}, {"language", " FR "}, {"name", " Merle noir "}}, 200,
         {{"ok", true}, {"node", 52}, {"language", "fr"}, {"name", "Merle noir"}}},
        {"a blank name clears", {{"nodeId", 52}, {"language", "fr"}, {"name", "  "}}, 200,
         {{"ok", true}, {"node", 52}, {"language", "fr"}, {"name", nullptr}}},
        {"clearing nothing", {{"nodeId", 52}, {"language", "de"}}, 200,
         {{"ok", true}, {"node", 52}, {"language", "de"}, {"name", nullptr}}},
        {"the form wins over the node",
         {{"form", "Canis lupus arctos"}, {"nodeId", 52}, {"language", "fr"}, {"name", "Loup arctique"}}, 200,
         {{"ok", true}, {"form", "Canis lupus arctos"}, {"language", "fr"}, {"name", "Loup arctique"}}},
        {"a blank form leaves the node", {{"form", "  "}, {"nodeId", 52}, {"language", "en"}, {"name", "Eurasian Blackbird"}},
         200, {{"ok", true}, {"node", 52}, {"language", "en"}, {"name", "Eurasian Blackbird"}}},
        {"an English name is offered in French too", {{"nodeId", 53}, {"language", "fr"}, {"name", "Robin"}}, 200,
         {{"ok", true}, {"node", 53}, {"language", "fr"}, {"name", "Robin"}}},
        {"species name not offered", {{"nodeId", 52}, {"language", "fr"}, {"name", "Merlou"}}, 400,
         {{"error", "name is not one of this species' names in that language"}}},
        {"form name not offered", {{"form", "Canis lupus arctos"}, {"language", "fr"}, {"name", "Loup"}}, 400,
         {{"error", "name is not one of this subspecies' names in that language"}}},
        {"no such form", {{"form", "Canis lupus nemo"}, {"language", "en"}, {"name", "Nemo"}}, 400,
         {{"error", "name is not one of this subspecies' names in that language"}}},
        {"blank language", {{"nodeId", 52}, {"language", " "}, {"name", "x"}}, 400, {{"error", "language required"}}},
        {"neither node nor form", {{"language", "en"}, {"name", "x"}}, 400, {{"error", "nodeId or form required"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto [status, reply] = call("POST", "/taxonomy/name-choice", k.body);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(reply, k.reply);
    }
    // Node 52's French choice was stored and then cleared, so its English one and Robin for 53
    // remain. The choice for the form is not in this table, even though its request also sent
    // nodeId 52, and the refused cases left no row.
    EXPECT_EQ(*str("SELECT string_agg(node_id || ':' || language || ':' || name, ',' ORDER BY node_id, language) "
                   "FROM species_name_choice"),
              "52:en:Eurasian Blackbird,53:fr:Robin");
    // A missing field or one of the wrong type gets 422, whereas the blank language in the table
    // passes that check and gets 400.
    EXPECT_EQ(call("POST", "/taxonomy/name-choice", {{"nodeId", 52}}).first, 422) << "language is required";
    EXPECT_EQ(call("POST", "/taxonomy/name-choice", {{"nodeId", "52"}, {"language", "en"}}).first, 422);
}

TEST_F(NamingRoutes, WithoutATaxonomyOnlyAPlainShortSpeciesNameIsStored) {
    // 200 one-byte characters, so adding "é" gives 201 characters. The accepted case has 199 and
    // "é": 200 characters but 201 bytes in UTF-8, which shows that the limit counts characters,
    // not bytes.
    const std::string longest(200, 'x');
    struct Case {
        const char* name;
        json body;
        long status;
    };
    // Without a taxonomy there is no list of names to check against, so only length and control
    // characters decide. U+0085 is two bytes in UTF-8, C2 85, both above the ASCII control range,
    // so a test for bytes below 0x20 would miss it.
    const Case cases[] = {
        {"species, unchecked", {{"nodeId", 7}, {"language", "en"}, {"name", "Eagle"}}, 200},
        {"200 characters", {{"nodeId", 8}, {"language", "en"}, {"name", std::string(199, 'x') + "é"}}, 200},
        {"201 characters", {{"nodeId", 9}, {"language", "en"}, {"name", longest + "é"}}, 400},
        {"a line break", {{"nodeId", 9}, {"language", "en"}, {"name", "Bald\nEagle"}}, 400},
        {"a C1 control", {{"nodeId", 9}, {"language", "en"}, {"name", "Bald\u0085Eagle"}}, 400},
        {"a form needs the taxonomy", {{"form", "Canis lupus arctos"}, {"language", "en"}, {"name", "Arctic Wolf"}}, 400},
        {"clearing needs nothing", {{"form", "Canis lupus arctos"}, {"language", "en"}}, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(call("POST", "/taxonomy/name-choice", k.body).first, k.status);
    }
    // The rows are those of nodes 7 and 8. Every request for node 9 was refused, and clearing a
    // choice that was never stored adds nothing.
    EXPECT_EQ(*i64("SELECT count(*) FROM species_name_choice"), 2);
}

TEST_F(NamingRoutes, LocalesCoreFirstThenByNameCount) {
    install();
    // Copies the array out of the temporary answer, so the loop and the index below don't refer to
    // a destroyed object.
    const json locales = get("/taxonomy/locales")["locales"];
    std::vector<std::string> codes;
    for (const auto& l : locales) codes.push_back(l["code"]);
    // Comparing vectors fixes the order and not just the set: de-CH, whose is_core is false, has
    // to follow the other four.
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "fr", "de", "pt", "de-CH"}));
    EXPECT_EQ(locales[4],
              (json{{"code", "de-CH"}, {"display_name", "Deutsch (Schweiz)"}, {"fallback_code", "de"},
                    {"name_count", 5}, {"is_core", false}}));
}

}  // namespace
