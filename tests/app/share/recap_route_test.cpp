// GET /recap over HTTP: the refusals of the year parameter, the empty
// answers and a recap with the species numbers of the loaded model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/review/species_numbers.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

using RecapRoute = quillo_test::batch::BatchFixture;

// Walks one server through the recap's states in a fixed order: bad queries first, then the empty
// database, then three inserted photos. The answer to "all" with no rows must be asked for before
// the inserts, since afterwards it has statistics. Bodies are mostly compared as whole strings, so
// a renamed, added or dropped member fails the test, and so does a changed member order.
TEST_F(RecapRoute, RefusalsEmptyAnswersAndARecap) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    struct Refusal {
        const char* query;
        const char* error;
    };
    // A missing parameter and an unusable one have different error texts. The word "all" is
    // matched in lower case only, a trailing space (%20) is not trimmed, and 99999999999 is
    // refused for being out of range although it is all digits.
    for (const Refusal& k : std::vector<Refusal>{{"", "missing year"},
                                                 {"?year=", "bad year"},
                                                 {"?year=ALL", "bad year"},
                                                 {"?year=2024%20", "bad year"},
                                                 {"?year=abc", "bad year"},
                                                 {"?year=-", "bad year"},
                                                 {"?year=99999999999", "bad year"}}) {
        SCOPED_TRACE(k.query);
        auto r = client.get(std::string("/recap") + k.query);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, json({{"error", k.error}}).dump());
    }
    auto empty = client.get("/recap?year=all");
    ASSERT_EQ(empty.status, 200) << empty.body;
    // With no photos there is no year to report, so "all" answers year 0 and null statistics.
    EXPECT_EQ(empty.body, R"({"stats":null,"year":0})");

    const std::string lion =
        R"([{"label":"Panthera leo","commonName":"Lion","taxonomy":{"class":"Mammalia","genus":"Panthera","species":"leo"}}])";
    const std::string fox =
        R"([{"label":"Vulpes vulpes","commonName":"Red fox","taxonomy":{"class":"Mammalia","genus":"Vulpes","species":"vulpes"}}])";
    // Two photos in Kenya in 2024 and one in France in 2023, so that a single year and "all" give
    // different counts.
    exec("INSERT INTO images (id, lr_id, captured_at, country, location) VALUES "
         "(1, 'a', '2024-03-01 08:00:00', 'Kenya', 'Masai Mara'), (2, 'b', '2024-04-01 08:00:00', 'Kenya', 'Masai Mara'), "
         "(3, 'c', '2023-04-01 08:00:00', 'France', 'Dombes')");
    exec(fmt::format("INSERT INTO detections (id, image_id, candidates, iucn_rarity_score) VALUES "
                     "(1, 1, '{0}', 0.5), (2, 2, '{0}', 0.5), (3, 3, '{1}', 0.1)", lion, fox));
    // Installed after the server started, yet the recap below shows 42, so the number is looked up
    // while answering. The fox gets no number.
    state.species_numbers->install({{"Panthera leo", 42}});

    auto none = client.get("/recap?year=2019");
    ASSERT_EQ(none.status, 200);
    // A year without photos is still echoed, unlike the 0 of an empty database.
    EXPECT_EQ(none.body, R"({"stats":null,"year":2019})");

    // %2B is an encoded plus sign: "+2024" is read as 2024.
    auto got = client.get("/recap?year=%2B2024");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body,
              R"({"stats":{"captures":2,"categoryCounts":[{"count":2,"label":"Mammalia"}],"countries":1,)"
              R"("favouriteSpot":"Masai Mara","rarestSpecies":{"count":2,"name":"Lion","sci":"Panthera leo","speciesNum":42},)"
              R"("species":1,"topCategory":"Mammalia","topSpecies":{"count":2,"name":"Lion","sci":"Panthera leo","speciesNum":42}},)"
              R"("year":2024})");

    auto all = client.get("/recap?year=all");
    ASSERT_EQ(all.status, 200);
    const json a = json::parse(all.body);
    // "all" counts every year but names one, here 2024, the latest with a photo.
    EXPECT_EQ(a["year"], 2024);
    EXPECT_EQ(a["stats"]["captures"], 3);
    EXPECT_EQ(a["stats"]["countries"], 2);
    // Masai Mara has two photos against one for Dombes, and the lion two boxes against one for the
    // fox.
    EXPECT_EQ(a["stats"]["favouriteSpot"], "Masai Mara");
    EXPECT_EQ(a["stats"]["topSpecies"]["sci"], "Panthera leo");
    EXPECT_EQ(a["stats"]["species"], 2);
}

}  // namespace
