#include "app/taxonomy/species_list_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/taxonomy/gbif_stand_in.h"
#include "tests/app/taxonomy/taxonomy_state.h"

namespace {

namespace slr = quillo_tauri::server::species_list_routes;
namespace sl = quillo_core::species_lists;
using nlohmann::json;
using quillo_test::GbifStandIn;
using quillo_test::StandInAnswer;
using taxonomy_test::answer;

using Pairs = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// GBIF keys the fixture taxonomy knows: the bald eagle and the wolf.
constexpr const char* kXref = "INSERT INTO gbif_xref VALUES (7, 2480446), (13, 5219173);";
// Around Vancouver: the eagle's and a split member's range cells.
const sl::Area kVancouver{48.0, -125.0, 50.0, -122.0};

// Supplies helpers that decode JSON as the routes do, so the tests pass the same bodies that a
// request would carry.
struct SpeciesListRoutes : taxonomy_test::TaxonomyState {
    slr::ListBody body(const json& j) {
        auto b = slr::decode_list_body(j);
        EXPECT_TRUE(b) << j.dump();
        // On a failed decode the test is marked as failed and goes on with an empty body, so the
        // empty result is never dereferenced.
        return b ? *b : slr::ListBody{};
    }
    std::int64_t create(const json& j) {
        auto a = answer(slr::create(state, body(j)));
        EXPECT_EQ(a.status, 200u) << a.body.dump();
        // A reply without an id gives -1, so later steps fail on an unknown list instead of
        // throwing here.
        return a.body.value("id", std::int64_t{-1});
    }
};

TEST_F(SpeciesListRoutes, ListsAreCreatedReadUpdatedAndDeleted) {
    // The name is trimmed when stored. Node 7 is given twice and kept once, so three items become
    // two.
    const std::int64_t birds = create({{"name", "  Birds of BC  "},
                                       {"origin", "gbif"},
                                       {"area", {{"south", 48}, {"west", -125}, {"north", 50}, {"east", -122}}},
                                       {"items",
                                        {{{"nodeId", 7}, {"scientificName", "Haliaeetus leucocephalus"}},
                                         {{"nodeId", 7}, {"scientificName", "again"}},
                                         {{"nodeId", 20}, {"scientificName", "Parus major"}}}}});
    // An origin that the routes do not know, such as "typed", is stored as "manual".
    const std::int64_t any = create({{"name", "any"}, {"origin", "typed"}});

    auto got = answer(slr::get_one(state, birds));
    EXPECT_EQ(got.body["name"], "Birds of BC");
    EXPECT_EQ(got.body["origin"], "gbif");
    EXPECT_EQ(got.body["count"], 2);
    EXPECT_EQ(got.body["items"].size(), 2u);
    EXPECT_EQ(got.body["area"], (json{{"south", 48.0}, {"west", -125.0}, {"north", 50.0}, {"east", -122.0}}));
    EXPECT_EQ(answer(slr::get_one(state, any)).body["origin"], "manual");

    // Listed by lower-cased name; the active list is reported while it exists.
    EXPECT_EQ(answer(slr::set_active(state, birds)).body, (json{{"activeId", birds}}));
    auto all = answer(slr::list_all(state));
    ASSERT_EQ(all.body["lists"].size(), 2u);
    // Lower-casing decides the order: by plain bytes "Birds of BC" would come before "any",
    // because capital letters sort first.
    EXPECT_EQ(all.body["lists"][0]["name"], "any");
    EXPECT_EQ(all.body["activeId"], birds);

    // Only the items change: the name stays.
    EXPECT_EQ(answer(slr::update(state, birds, body({{"items", json::array()}, {"origin", "local"}}))).body,
              (json{{"ok", true}}));
    got = answer(slr::get_one(state, birds));
    EXPECT_EQ(got.body["name"], "Birds of BC");
    EXPECT_EQ(got.body["origin"], "gbif");
    EXPECT_EQ(got.body["count"], 0);

    // Deleting the active list clears it.
    EXPECT_EQ(answer(slr::remove(state, birds)).body, (json{{"ok", true}}));
    EXPECT_EQ(answer(slr::list_all(state)).body["activeId"], nullptr);
    // Clearing the active list is allowed even when none is active.
    EXPECT_EQ(answer(slr::set_active(state, std::nullopt)).body, (json{{"activeId", nullptr}}));
}

TEST_F(SpeciesListRoutes, RefusalsCarryTheirStatusAndMessage) {
    const std::int64_t id = create({{"name", "kept"}});
    ASSERT_EQ(answer(slr::set_active(state, id)).status, 200u);
    // Each case holds a finished reply: the handlers run, in order, while the array is being
    // filled, and the loop only compares. The refused update and activation have thus already
    // happened when the state is checked afterwards.
    struct Case {
        const char* name;
        quillo_tauri::server::Response reply;
        unsigned status;
        const char* error;
    };
    // The areas are given as arrays, read as south, west, north, east. A box across the
    // antimeridian has its west (170) above its east (-170) and is refused as inverted.
    const Case cases[] = {
        {"no name", slr::create(state, body(json::object())), 400, "empty name"},
        {"blank name", slr::create(state, body({{"name", "   "}})), 400, "empty name"},
        {"area past 180", slr::create(state, body({{"name", "x"}, {"area", {48, -125, 50, 181}}})), 400,
         "area out of range"},
        {"flat area", slr::create(state, body({{"name", "x"}, {"area", {48, -125, 48, -122}}})), 400,
         "empty or inverted area"},
        {"across the antimeridian", slr::create(state, body({{"name", "x"}, {"area", {-20, 170, -10, -170}}})), 400,
         "empty or inverted area"},
        {"read unknown", slr::get_one(state, 999), 404, "no such list"},
        {"update unknown", slr::update(state, 999, body({{"name", "y"}})), 404, "no such list"},
        {"update to a blank name", slr::update(state, id, body({{"name", " "}})), 400, "empty name"},
        {"delete unknown", slr::remove(state, 999), 404, "no such list"},
        {"activate unknown", slr::set_active(state, 999), 404, "no such list"},
    };
    for (const auto& c : cases) {
        auto a = answer(c.reply);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, (json{{"error", c.error}})) << c.name;
    }
    // A refused activation leaves the active list as it was.
    EXPECT_EQ(answer(slr::list_all(state)).body["activeId"], id);
    // A long name is kept as its first 80 characters.
    const std::int64_t long_id = create({{"name", std::string(100, 'n')}});
    EXPECT_EQ(answer(slr::get_one(state, long_id)).body["name"], std::string(80, 'n'));
    // A body of the wrong shape never reaches the route.
    EXPECT_FALSE(slr::decode_list_body({{"items", {{{"nodeId", "7"}, {"scientificName", "x"}}}}}));
    // An area needs all four sides, so one with only its south is refused while decoding.
    EXPECT_FALSE(slr::decode_list_body({{"area", {{"south", 1}}}}));
    // The area is required for a generation, even an offline one.
    EXPECT_FALSE(slr::decode_generate_body({{"offline", true}}));
}

TEST_F(SpeciesListRoutes, ListRoutesAnswer500WhenTheTablesCannotBeRead) {
    // Without the tables each query fails, which must not look like an empty collection or an
    // unknown list.
    exec("DROP TABLE species_list_items; DROP TABLE species_lists;");
    EXPECT_EQ(answer(slr::list_all(state)).status, 500u);
    EXPECT_EQ(answer(slr::get_one(state, 1)).status, 500u);
    EXPECT_EQ(answer(slr::remove(state, 1)).status, 500u);
    auto a = answer(slr::list_all(state));
    // The body carries a general text only; the database's own message is not passed on to the
    // caller.
    EXPECT_EQ(a.body, (json{{"error", "internal error"}}));
}

TEST_F(SpeciesListRoutes, RoutesAreServedWithTheirBodies) {
    auto server = quillo_test::serve_routes(state);
    // Port 0 means that the server did not start, and no request could be made.
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        long status;
        const char* reply;  // null: not compared
    };
    // The cases build on one another: the first creates list 1, the following ones rename,
    // activate and deactivate it, and the last two delete it and find it gone. The refused bodies
    // in between show the two kinds of error: 400 for text that is not JSON or an id that is not a
    // number, 422 for valid JSON of the wrong shape.
    const Case cases[] = {
        {"POST", "/species-lists", R"({"name": "Garden"})", 200, R"({"id": 1})"},
        {"PUT", "/species-lists/1", R"({"name": "Yard"})", 200, R"({"ok": true})"},
        {"POST", "/species-lists/active", R"({"id": 1})", 200, R"({"activeId": 1})"},
        {"GET", "/species-lists", nullptr, 200, nullptr},
        {"POST", "/species-lists/active", "{}", 200, R"({"activeId": null})"},
        {"GET", "/species-lists/abc", nullptr, 400, nullptr},
        {"POST", "/species-lists", "not json", 400, nullptr},
        {"POST", "/species-lists", R"({"name": 5})", 422, nullptr},
        {"POST", "/species-lists/generate", R"({"offline": true})", 422, nullptr},
        {"DELETE", "/species-lists/1", nullptr, 200, R"({"ok": true})"},
        {"GET", "/species-lists/1", nullptr, 404, R"({"error": "no such list"})"},
    };
    for (const auto& c : cases) {
        // The content type is sent only along with a body, so the GET and DELETE requests carry
        // neither.
        auto r = client.request(c.method, c.path, c.body ? json_type : std::vector<std::string>{}, c.body ? c.body : "");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (c.reply) {
            // Both sides are parsed first, so spacing and the order of keys do not matter.
            EXPECT_EQ(json::parse(r.body), json::parse(c.reply)) << c.method << " " << c.path;
        }
    }
}

// Keys 1000.. the taxonomy does not know, by count descending.
Pairs unknown_keys(std::size_t n) {
    Pairs out;
    // Gives (1000, 10000), (1001, 9999) and so on. The count is an unsigned subtraction, so n must
    // not exceed 10001 or it would wrap round to a huge number.
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(1000 + static_cast<std::int64_t>(i), 10'000 - i);
    return out;
}

struct Generation : SpeciesListRoutes {
    slr::GbifEndpoint at(const GbifStandIn& gbif, std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
        return {gbif.base(), timeout};
    }
};

TEST_F(Generation, GbifAnswersAreMappedLookedUpByNameAndMerged) {
    install_taxonomy(kXref);
    // 55 unknown keys: the first is named like the wolf (already proposed
    // through its own key, so the two merge), the second carries only a
    // "species" text, and key 1050, past the 40 looked up, would name the cat.
    Pairs facet = unknown_keys(55);
    // The two known keys go in front with higher counts, which keeps the facet in descending
    // order.
    facet.insert(facet.begin(), {{2480446, 50'000}, {5219173, 20'000}});
    GbifStandIn gbif([&](const std::string& path) -> StandInAnswer {
        if (path.rfind("/v1/occurrence/search?", 0) == 0) return {200, "OK", GbifStandIn::facet_answer(facet)};
        if (path == "/v1/species/1000") return {200, "OK", R"({"key": 1000, "canonicalName": "Canis lupus"})"};
        if (path == "/v1/species/1001") return {200, "OK", R"({"key": 1001, "species": "Parus major"})"};
        if (path == "/v1/species/1050") return {200, "OK", R"({"key": 1050, "canonicalName": "Felis catus"})"};
        // The other keys looked up get a 404. That leaves them unmatched and does not fail the
        // generation.
        return {404, "Not Found", R"({"key": 0})"};
    });
    auto a = answer(slr::generate(state, {kVancouver, false}, at(gbif)));
    ASSERT_EQ(a.status, 200u) << a.body.dump();
    EXPECT_EQ(a.body["source"], "gbif");
    // 55 unknown keys and the 2 that the cross-reference knows.
    EXPECT_EQ(a.body["gbifSpecies"], 57);
    EXPECT_EQ(a.body["truncated"], false);
    // 55 unknown, 2 of them found by name.
    EXPECT_EQ(a.body["unmatched"], 53);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& p : a.body["proposals"]) got.emplace_back(p["scientificName"], p["records"]);
    // The wolf's 30,000 records are 20,000 from its own key plus 10,000 from key 1000, found by
    // name. Key 1001 has 9,999 and becomes the great tit through its "species" text.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"Haliaeetus leucocephalus", 50'000}, {"Canis lupus", 30'000}, {"Parus major", 9'999}}));

    // Exactly 40 look-ups, on integer keys, all with the generator's agent.
    EXPECT_EQ(gbif.count("/v1/species/"), 40u);
    EXPECT_EQ(gbif.count("/v1/species/1050"), 0u);
    // The whole query is fixed here: latitude as south,north and longitude as west,east, each with
    // four decimals, and a facet limit of 3000.
    EXPECT_EQ(gbif.count("/v1/occurrence/search?decimalLatitude=48.0000,50.0000&decimalLongitude=-125.0000,-122.0000"
                         "&kingdomKey=1&occurrenceStatus=PRESENT&hasGeospatialIssue=false&facet=speciesKey"
                         "&facetLimit=3000&limit=0"),
              1u);
    for (const auto& r : gbif.requests()) EXPECT_EQ(r.user_agent, "Quillo/1.0.1 (species list generator)") << r.path;
}

TEST_F(Generation, FailuresOfGbifFallBackToTheLocalProposal) {
    install_taxonomy(kXref);
    // 17 MiB, one more than the cap of 16777216 bytes. In brackets the blanks are a valid empty
    // JSON array, so only the size can be the reason for refusing it.
    const std::string big(17u * 1024 * 1024, ' ');
    struct Case {
        const char* name;
        StandInAnswer facet;
        bool offline;
        std::string gbif_error;  // "" for null
    };
    // The offline case has a usable facet ready, so a generator that asked GBIF anyway would be
    // noticed. The 503 sends its own reason phrase, "Overloaded", yet the error shows the standard
    // one for the code.
    const Case cases[] = {
        {"offline", {200, "OK", GbifStandIn::facet_answer({{2480446, 1}})}, true, ""},
        {"503", {503, "Overloaded", "{}"}, false, "GBIF HTTP 503 Service Unavailable"},
        {"not JSON", {200, "OK", "<html>maintenance</html>"}, false, "parse error"},
        {"no facets", {200, "OK", R"({"count": 0})"}, false, "no facets in GBIF answer"},
        {"body past the cap", {200, "OK", "[" + big + "]"}, false, "answer larger than 16777216 bytes"},
        {"stall past the time-out", {200, "OK", "{}", std::chrono::seconds(30)}, false, "Timeout was reached"},
    };
    for (const auto& c : cases) {
        GbifStandIn gbif([&](const std::string&) { return c.facet; });
        // Two seconds against a stall of thirty: the last case must end by the time-out, not by
        // the answer.
        auto a = answer(slr::generate(state, {kVancouver, c.offline}, at(gbif, std::chrono::seconds(2))));
        ASSERT_EQ(a.status, 200u) << c.name << ": " << a.body.dump();
        EXPECT_EQ(a.body["source"], "local") << c.name;
        std::vector<std::string> names;
        for (const auto& p : a.body["proposals"]) names.push_back(p["scientificName"]);
        // Every case must give the same local proposal, whatever GBIF did, and in the same order.
        EXPECT_EQ(names, (std::vector<std::string>{"Haliaeetus leucocephalus", "Aus two"})) << c.name;
        if (c.gbif_error.empty()) {
            EXPECT_EQ(a.body["gbifError"], nullptr) << c.name;
            // Being offline is a choice and not a failure: no error is reported and no request
            // leaves at all.
            EXPECT_TRUE(gbif.requests().empty()) << c.name;
        } else {
            // Only a part of the message is compared, since the rest may vary with the library
            // that wrote it.
            EXPECT_NE(a.body["gbifError"].get<std::string>().find(c.gbif_error), std::string::npos)
                << c.name << ": " << a.body["gbifError"];
            // Once the facet request has failed, no key is left to look up.
            EXPECT_EQ(gbif.count("/v1/species/"), 0u) << c.name;
        }
    }
    // Outside a loopback test server only https is asked.
    auto plain = answer(slr::generate(state, {kVancouver, false}, {"http://gbif.example.org"}));
    EXPECT_EQ(plain.body["source"], "local");
    EXPECT_NE(plain.body["gbifError"].get<std::string>().find("plain http is refused"), std::string::npos)
        << plain.body["gbifError"];
}

TEST_F(Generation, ThreeThousandKeysAreATruncatedAnswer) {
    install_taxonomy(kXref);
    // The request asks for at most 3000 keys. An answer with exactly 3000 may have been cut there
    // and counts as truncated, while 2999 is known to be complete.
    for (std::size_t n : {2999u, 3000u}) {
        const Pairs facet = unknown_keys(n);
        GbifStandIn gbif([&](const std::string& path) -> StandInAnswer {
            if (path.rfind("/v1/occurrence/search?", 0) == 0) return {200, "OK", GbifStandIn::facet_answer(facet)};
            // A 200 whose body is not JSON leaves the key unmatched, just as a 404 does.
            return {200, "OK", "not a record"};
        });
        auto a = answer(slr::generate(state, {kVancouver, false}, at(gbif)));
        EXPECT_EQ(a.body["gbifSpecies"], n);
        EXPECT_EQ(a.body["truncated"], n == 3000) << n;
        EXPECT_EQ(a.body["unmatched"], n);
        // The number of look-ups stays at 40 even with thousands of unknown keys.
        EXPECT_EQ(gbif.count("/v1/species/"), 40u);
    }
}

TEST_F(Generation, NameLookUpsThatStallStayWithinTheGenerationsBound) {
    install_taxonomy(kXref);
    GbifStandIn gbif([&](const std::string& path) -> StandInAnswer {
        if (path.rfind("/v1/occurrence/search?", 0) == 0)
            return {200, "OK", GbifStandIn::facet_answer({{2480446, 5}, {1000, 4}, {1001, 3}})};
        // The answer would come after 30 seconds, well past the 2-second time-out given below.
        if (path == "/v1/species/1000") return {200, "OK", R"({"canonicalName": "Canis lupus"})", std::chrono::seconds(30)};
        return {200, "OK", R"({"canonicalName": "Felis catus"})"};
    });
    auto a = answer(slr::generate(state, {kVancouver, false}, at(gbif, std::chrono::seconds(2))));
    ASSERT_EQ(a.status, 200u);
    // The stalled key stays unmatched; the one that answered is proposed.
    EXPECT_EQ(a.body["source"], "gbif");
    EXPECT_EQ(a.body["unmatched"], 1);
    // The eagle through the cross-reference and the cat through the name of key 1001.
    EXPECT_EQ(a.body["proposals"].size(), 2u);
}

TEST_F(Generation, WithoutTaxonomyTheGenerationIsUnavailable) {
    // GBIF fails here as well, to show that the missing taxonomy decides the answer and no local
    // proposal is tried in its place.
    GbifStandIn gbif([&](const std::string&) { return StandInAnswer{503, "Busy", "{}"}; });
    auto a = answer(slr::generate(state, {kVancouver, false}, at(gbif)));
    EXPECT_EQ(a.status, 503u);
    EXPECT_EQ(a.body, (json{{"error", "taxonomy not loaded"}}));
    // South 10 lies above north 5. The area is checked before the taxonomy, so this is a 400
    // although nothing is installed.
    auto bad = answer(slr::generate(state, {{10, 0, 5, 1}, true}, at(gbif)));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, (json{{"error", "empty or inverted area"}}));
}

TEST_F(Generation, KeysThatCannotBeMappedAnswer503WithTheReason) {
    // A taxonomy without its GBIF cross-reference cannot map any key.
    install_taxonomy("DROP TABLE gbif_xref;");
    GbifStandIn gbif([&](const std::string& path) -> StandInAnswer {
        if (path.rfind("/v1/occurrence/search?", 0) == 0) return {200, "OK", GbifStandIn::facet_answer({{2480446, 5}})};
        return {404, "Not Found", "{}"};
    });
    // GBIF itself answers well here, so this is no case for the local proposal: a taxonomy that
    // cannot map the keys makes the whole generation unavailable.
    auto a = answer(slr::generate(state, {kVancouver, false}, at(gbif)));
    EXPECT_EQ(a.status, 503u);
    // The checks stop here if the error is missing or not a text, because the next line reads it
    // as a string.
    ASSERT_TRUE(a.body.is_object() && a.body.size() == 1 && a.body["error"].is_string()) << a.body.dump();
    // DuckDB's own words: the missing table is named.
    EXPECT_NE(a.body["error"].get<std::string>().find("gbif_xref"), std::string::npos) << a.body.dump();
    // The mapping fails before any key can be called unknown, so no name is looked up.
    EXPECT_EQ(gbif.count("/v1/species/"), 0u);
}

}  // namespace
