/*
 * Checks the taxonomy browsing answers: tree, profile, links, synonyms and ranges. Most tests call
 * the route functions directly on a state and compare status and JSON body, first without a
 * taxonomy and then with the fixture's small one installed. One test goes through a real server to
 * cover the parsing of paths and queries, and the last builds a state per case because the link
 * hosts are read from a file when the state is set up.
 */
#include "app/taxonomy/browse_routes.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/taxonomy/taxonomy_state.h"

namespace {

namespace br = quillo_tauri::server::taxonomy_browse;
using nlohmann::json;
using taxonomy_test::answer;

struct Browse : taxonomy_test::TaxonomyState {
    // Keeps the order of the reply, so the comparisons below check the order as well as the
    // content. A taxon without a name throws and fails the test.
    std::vector<std::string> names(const json& taxa) {
        std::vector<std::string> out;
        for (const auto& t : taxa) out.push_back(t.at("name").get<std::string>());
        return out;
    }
};

TEST_F(Browse, WithoutTaxonomyOnlyTheProfileRefuses) {
    struct Case {
        const char* name;
        quillo_tauri::server::Response reply;
        unsigned status;
        json body;
    };
    // The routes run while this array is being initialised, so the replies are already made when
    // the loop starts, all of them on a state without a taxonomy.
    const Case cases[] = {
        {"children", br::children(state, 7), 200, {{"taxa", json::array()}, {"error", "taxonomy not loaded"}}},
        {"ancestors", br::ancestors(state, 7), 200, {{"taxa", json::array()}, {"error", "taxonomy not loaded"}}},
        {"profile", br::profile(state, 7), 503, {{"error", "taxonomy not loaded"}}},
        {"links", br::links(state, "Haliaeetus leucocephalus"), 200, {{"error", "taxonomy not loaded"}}},
        {"synonyms", br::synonyms(state, "Haliaeetus leucocephalus"), 200,
         {{"common", nullptr}, {"synonyms", json::array()}}},
        {"range", br::range(state, {std::nullopt, 7, std::nullopt}), 200,
         {{"cells", json::array()}, {"error", "taxonomy not loaded"}}},
    };
    for (const auto& c : cases) {
        auto a = answer(c.reply);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
    }
}

TEST_F(Browse, TreeAndProfile) {
    install_taxonomy();
    // The lineage runs from the root down to the node itself.
    auto up = answer(br::ancestors(state, 7));
    EXPECT_EQ(names(up.body["taxa"]),
              (std::vector<std::string>{"Animalia", "Chordata", "Aves", "Accipitriformes", "Accipitridae",
                                        "Haliaeetus", "Haliaeetus leucocephalus"}));
    EXPECT_EQ(up.body["taxa"].back(),
              (json{{"id", 7}, {"rank", "species"}, {"name", "Haliaeetus leucocephalus"}, {"common", "Bald Eagle"},
                    {"parent_id", 6}}));
    // The root has no ancestors, so its lineage is itself alone.
    EXPECT_EQ(names(answer(br::ancestors(state, 1)).body["taxa"]), (std::vector<std::string>{"Animalia"}));

    EXPECT_EQ(names(answer(br::children(state, 11)).body["taxa"]),
              (std::vector<std::string>{"Canis familiaris", "Canis lupus"}));
    // A node without children gives an empty list and no "error" member, which sets it apart from
    // the reply given when no taxonomy is loaded. The profile below still counts 3 subspecies for
    // this node, so they are not listed as its children.
    EXPECT_EQ(answer(br::children(state, 7)).body, (json{{"taxa", json::array()}}));

    // An unknown id gives 404, while a missing taxonomy gives 503.
    auto unknown = answer(br::profile(state, 999));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, (json{{"error", "unknown taxon"}}));
    auto eagle = answer(br::profile(state, 7));
    EXPECT_EQ(eagle.status, 200u);
    EXPECT_EQ(eagle.body["name"], "Haliaeetus leucocephalus");
    EXPECT_EQ(eagle.body["subspecies"], 3);

    // Without a name the lookup is asked for the empty text and answers
    // its (empty) links.
    auto none = answer(br::links(state, ""));
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body["isBird"], false);
    EXPECT_EQ(none.body["gbif"], nullptr);
}

TEST_F(Browse, SynonymsUseTheScientificPartOfALabelInTheNamingLanguage) {
    install_taxonomy();
    auto en = answer(br::synonyms(state, "Haliaeetus leucocephalus (Bald Eagle)"));
    EXPECT_EQ(en.body["common"], "Bald Eagle");
    // The common name itself is not repeated among the synonyms.
    for (const auto& s : en.body["synonyms"]) EXPECT_NE(s, "Bald Eagle");

    // The language is changed on the live state, and the next call follows it without the taxonomy
    // being installed again. The spaces around the name below show that it is trimmed before the
    // lookup.
    state.naming->name_language.set("fr");
    auto fr = answer(br::synonyms(state, "  Haliaeetus leucocephalus  "));
    EXPECT_EQ(fr.body["common"], "Pygargue à tête blanche");

    // An unknown name gets the same body as a lookup without a taxonomy, so a caller cannot tell
    // the two apart by it.
    auto unknown = answer(br::synonyms(state, "Nomen nescio"));
    EXPECT_EQ(unknown.body, (json{{"common", nullptr}, {"synonyms", json::array()}}));
}

TEST_F(Browse, RangePrecedenceIsFormThenNodeThenCatalogId) {
    install_taxonomy();
    // Bald eagle (node 7, catalog id 100): rows 48 and 49, the null cell left out.
    const json eagle = {48, -123, 1, 49, -124, 2};
    // The Italian wolf's form: one row with a gap.
    const json italicus = {45, 10, 3, 45, 15, 1};
    // Lets the table hold plain numbers; the loop leaves the optional field unset for this value,
    // so the route sees a missing parameter and not -1.
    constexpr std::int64_t kNone = -1;
    struct Case {
        const char* name;
        std::int64_t catalog_id, node_id;  // kNone: absent
        const char* form;                  // null: absent
        json cells;
        // A null here is an expected value of "source", so a missing member needs a marker of its
        // own.
        json source;  // "absent" when the reply has no "source"
    };
    // Node 7 and catalog id 100 lead to the same cells, so the case that sets node against catalog
    // id uses 102: only the node can then give the eagle's range. The form is matched whatever its
    // case and outer spaces, and a blank one counts as not given.
    const Case cases[] = {
        {"node", kNone, 7, nullptr, eagle, nullptr},
        {"blank form falls back to the node", kNone, 7, "  ", eagle, nullptr},
        {"form wins over node", 100, 7, " canis lupus ITALICUS ", italicus, "gbif_subspecies"},
        {"node wins over catalog id", 102, 7, nullptr, eagle, nullptr},
        {"catalog id of a species", 100, kNone, nullptr, eagle, nullptr},
        {"catalog id of no species", 999, kNone, nullptr, json::array(), "absent"},
        {"nothing asked", kNone, kNone, nullptr, json::array(), "absent"},
    };
    for (const auto& c : cases) {
        br::RangeQuery q;
        if (c.catalog_id != kNone) q.catalog_id = c.catalog_id;
        if (c.node_id != kNone) q.node_id = c.node_id;
        if (c.form) q.form = c.form;
        auto a = answer(br::range(state, q));
        EXPECT_EQ(a.status, 200u) << c.name;
        EXPECT_EQ(a.body["cells"], c.cells) << c.name << ": " << a.body.dump();
        // The whole body is compared here, which also proves that "runs" is left out along with
        // "source".
        if (c.source == "absent") {
            EXPECT_EQ(a.body, (json{{"cells", json::array()}})) << c.name;
        } else {
            // The cells are a flat list with three numbers for each run, so the eagle's 6 numbers
            // make 2 runs.
            EXPECT_EQ(a.body["runs"], c.cells.size() / 3) << c.name;
            EXPECT_EQ(a.body["source"], c.source) << c.name;
        }
    }
}

TEST_F(Browse, RoutesRefuseInputThatDoesNotFitTheirRecords) {
    install_taxonomy();
    // Only a request through the server exercises the step from path and query text to typed
    // values, which the direct calls in the other tests skip.
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    struct Case {
        const char* path;
        long status;
    };
    // A value that is not a number, a missing required name and a repeated name are refused with
    // 400. An unknown parameter such as "other" is ignored, and the links route can do without a
    // name.
    const Case cases[] = {
        {"/taxonomy/abc/children", 400},
        {"/taxonomy/7/ancestors", 200},
        {"/taxonomy/synonyms", 400},
        {"/taxonomy/synonyms?name=Canis%20lupus&name=Felis%20catus", 400},
        {"/taxonomy/range?nodeId=seven", 400},
        {"/taxonomy/range?nodeId=7&other=1", 200},
        {"/taxonomy/links", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(client.get(c.path).status, c.status) << c.path;
}

// The hosts come from the configuration file of the user's home; one that is
// not a bare host name, or a blank one, keeps the site's public host.
TEST(SiteHosts, LinksAreBuiltForTheConfiguredHosts) {
    struct Case {
        const char* name;
        const char* site_hosts;  // the "site_hosts" member of the file; null for none
        json links;
    };
    // Shared by the cases in which no configured host is usable: no file, refused or blank values,
    // and a "site_hosts" that is not an object.
    const json public_links = {{"inat", "https://www.inaturalist.org/taxa/5305"},
                               {"wikidata", "https://www.wikidata.org/wiki/Q25319"},
                               {"ebird", "https://ebird.org/species/baleag"},
                               {"gbif", "https://www.gbif.org/species/2480446"},
                               {"isBird", true}};
    // Each host is judged on its own: in "some" the number given for inat is passed over while the
    // gbif host beside it still applies. A port is accepted, but a scheme, a path or an empty
    // label as in "a..b" is not.
    const Case cases[] = {
        {"no file", nullptr, public_links},
        {"all four",
         R"({"inat": "inat.test:8443", "wikidata": "wd.test", "ebird": "ebird-mirror.test", "gbif": "127.0.0.1:9"})",
         {{"inat", "https://inat.test:8443/taxa/5305"},
          {"wikidata", "https://wd.test/wiki/Q25319"},
          {"ebird", "https://ebird-mirror.test/species/baleag"},
          {"gbif", "https://127.0.0.1:9/species/2480446"},
          {"isBird", true}}},
        {"refused and blank",
         R"({"inat": "https://inat.test", "wikidata": "evil.test/x?", "ebird": "  ", "gbif": "a..b", "x": 1})",
         public_links},
        {"some", R"({"gbif": "gbif.test", "inat": 7})",
         {{"inat", "https://www.inaturalist.org/taxa/5305"},
          {"wikidata", "https://www.wikidata.org/wiki/Q25319"},
          {"ebird", "https://ebird.org/species/baleag"},
          {"gbif", "https://gbif.test/species/2480446"},
          {"isBird", true}}},
        {"not an object", R"("gbif.test")", public_links},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written into the fixture's home before the state,
        // which reads it, is built.
        struct Probe : Browse {
            // The fixture is created by hand, once per case, so that each has a fresh home. The
            // test framework leaves this method pure virtual, so it needs a body even though it is
            // not called, and SetUp has to be called explicitly.
            void TestBody() override {}
        } t;
        if (c.site_hosts)
            std::ofstream(t.home.path() / ".quillo-config.json") << R"({"site_hosts": )" << c.site_hosts << "}";
        t.SetUp();
        // The added rows tie node 7 to its id on each site, and the links end in those ids: 5305
        // becomes "/taxa/5305" and 'baleag' becomes "/species/baleag".
        t.install_taxonomy(
            "INSERT INTO inat_xref VALUES (7, 5305); INSERT INTO wikimedia_xref VALUES (7, 'Q25319');"
            "INSERT INTO ebird_xref VALUES (7, 'baleag'); INSERT INTO gbif_xref VALUES (7, 2480446);");
        auto a = answer(br::links(t.state, "Haliaeetus leucocephalus"));
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, c.links);
    }
}

}  // namespace
