// GET /v1/taxa over the tiny fixture taxonomy.
#include <gtest/gtest.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "tests/app/api/v1_fixture.h"

using nlohmann::json;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;

namespace {

// Checks name lookup over HTTP against a small taxonomy built on disk for the test. A test calls
// install() first, which writes the fixture, opens it and hands it to the running server state,
// and then queries through taxa(), which expects status 200. Without install() the endpoint
// answers 503, which the first test relies on.
struct V1Taxa : quillo_test::v1api::V1Fixture {
    void install() {
        std::filesystem::create_directories(tmp / "tax");
        quillo_test::make_taxonomy_fixture(tmp / "tax");
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        // ASSERT_TRUE needs a function returning void, and on failure it leaves install() but not
        // the test that called it.
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }
    json taxa(const std::string& query) {
        const Reply r = get("/v1/taxa?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
};

TEST_F(V1Taxa, NotReadyBeforeTheTaxonomyIsOpen) {
    expect_api_error(get("/v1/taxa?names=Parus%20major"), 503, "taxonomy_not_ready",
                     "the reference taxonomy is not loaded yet");
    // The parameter is the framework's to require.
    const Reply missing = get("/v1/taxa");
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;
}

TEST_F(V1Taxa, NamesAreResolvedInOrderWithDuplicates) {
    install();
    // Four items go in and three come out: the blank one is dropped, the repeated bird is kept,
    // and "Parus major (Great Tit)" resolves to the same entry as the bare scientific name.
    const json got = taxa("names=Parus%20major,%20,Parus%20major%20(Great%20Tit),Nullus%20nemo&langs=en,de,fr");
    // 28 nodes, the highest id 29.
    EXPECT_EQ(got["taxonomyVersion"], "n28-m29");
    ASSERT_EQ(got["taxa"].size(), 3u) << got.dump();
    const json& tit = got["taxa"][0];
    EXPECT_EQ(got["taxa"][1], tit);
    EXPECT_EQ(tit["scientificName"], "Parus major");
    EXPECT_EQ(tit["known"], true);
    EXPECT_EQ(tit["rank"], "species");
    EXPECT_EQ(tit["nodeId"], 20);
    EXPECT_EQ(tit["names"].value("en", ""), "Great Tit");
    // Checks that no other language slips in. Just the English name is required above, so a
    // missing German or French one is accepted.
    for (const auto& [lang, _] : tit["names"].items()) EXPECT_TRUE(lang == "en" || lang == "de" || lang == "fr") << lang;
    ASSERT_TRUE(tit["lineage"].is_object()) << tit.dump();
    EXPECT_EQ(tit["lineage"]["family"], "Paridae");
    EXPECT_EQ(tit["lineage"]["order"], "Passeriformes");
    EXPECT_EQ(tit["lineage"]["genus"], "Parus");
    for (const char* site : {"gbif", "inat", "wikidata", "ebird"}) EXPECT_TRUE(tit["externalIds"].contains(site)) << site;
    EXPECT_EQ(tit["externalIds"].size(), 4u);

    const json& unknown = got["taxa"][2];
    // An unknown name keeps its place in the result and has the same members as a known one, with
    // nulls or an empty object for what cannot be filled.
    EXPECT_EQ(unknown, (json{{"scientificName", "Nullus nemo"},
                             {"known", false},
                             {"rank", nullptr},
                             {"nodeId", nullptr},
                             {"lineage", nullptr},
                             {"names", json::object()},
                             {"externalIds", {{"gbif", nullptr}, {"inat", nullptr}, {"wikidata", nullptr}, {"ebird", nullptr}}}}));
}

TEST_F(V1Taxa, LanguagesAndBounds) {
    install();
    // An empty langs asks for no language at all, which differs from leaving the parameter out.
    EXPECT_EQ(taxa("names=Haliaeetus%20leucocephalus&langs=")["taxa"][0]["names"], json::object());
    // Absent: en, fr, es, de and ja are asked for.
    const json names = taxa("names=Haliaeetus%20leucocephalus")["taxa"][0]["names"];
    EXPECT_TRUE(names.contains("en") && names.contains("fr") && names.contains("de")) << names.dump();
    for (const auto& [lang, _] : names.items())
        EXPECT_NE(std::string("en fr es de ja").find(lang), std::string::npos) << lang;
    EXPECT_EQ(taxa("names=")["taxa"], json::array());

    std::string many;
    // Builds "Aus n0" to "Aus n199" with %20 for the space and no leading comma, exactly 200
    // names. That is the largest call accepted, and one more name below is refused as a whole.
    for (int i = 0; i < 200; ++i) many += (i ? "," : "") + fmt::format("Aus%20n{}", i);
    EXPECT_EQ(taxa("names=" + many)["taxa"].size(), 200u);
    expect_api_error(get("/v1/taxa?names=" + many + ",Aus%20extra"), 400, "too_many_names",
                     "at most 200 names per call");
}

}  // namespace
