// GET /tree over HTTP on a server state of its own: the scope and the group
// map read from the query, and a failed scan answered as a failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/browse/tree_routes.h"
#include "app/runtime/settings_mirrors.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

struct TreeHttp : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        exec("INSERT INTO images (lr_id, catalog) VALUES ('p1', 'Main'), ('p2', 'Other')");
        const std::string tit =
            R"([{"label":"Parus major","taxonomy":{"kingdom":"Animalia","class":"Aves","family":"Paridae",)"
            R"("genus":"Parus","species":"major"}}])";
        const std::string fox =
            R"([{"label":"Vulpes vulpes","taxonomy":{"kingdom":"Animalia","class":"Mammalia","family":"Canidae",)"
            R"("genus":"Vulpes","species":"vulpes"}}])";
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) "
                         "SELECT id, 'to_review', 'bird', 0.9, '{}' FROM images WHERE lr_id = 'p1'",
                         tit));
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) "
                         "SELECT id, 'to_review', 'mammal', 0.9, '{}' FROM images WHERE lr_id = 'p2'",
                         fox));
        // Candidates that are not JSON, beside the tit: the box has no chain,
        // and the scopes that hold it answer as if it had none.
        exec("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) "
             "SELECT id, 'to_review', 'bird', 0.9, '{bad' FROM images WHERE lr_id = 'p1'");
        state.mirrors->rtdetr_min_confidence.set(0.5f);
    }
};

TEST_F(TreeHttp, ScopeGroupsAndFailures) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::string groups = R"(%7B%22cls%22%3A%7B%22aves%22%3A%22birds%22%7D%7D)";  // {"cls":{"aves":"birds"}}
    struct Case {
        const char* what;
        std::string query;
        std::vector<std::string> species;  // of the rows, in order
    };
    for (const auto& c : std::vector<Case>{
             {"everything", "", {"Parus major", "Vulpes vulpes"}},
             {"one catalog", "?catalog=Main", {"Parus major"}},
             {"one section", "?fams=birds&groups=" + groups, {"Parus major"}},
             {"a group map that is not JSON counts as none", "?fams=aves&groups=%7Bnope", {"Parus major"}},
         }) {
        auto r = client.get("/tree" + c.query);
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        std::vector<std::string> species;
        const json body = json::parse(r.body);
        for (const auto& row : body["rows"]) species.push_back(row["speciesName"]);
        EXPECT_EQ(species, c.species) << c.what << ": " << r.body;
    }
    EXPECT_EQ(client.get("/tree?catalog=Main&catalog=Other").status, 400);

    // A database that cannot answer is not a tree without animals.
    exec("DROP TABLE detections");
    for (const char* query : {"", "?fams=birds"}) {
        auto r = client.get(std::string("/tree") + query);
        EXPECT_EQ(r.status, 500) << query << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", "tree scan failed"}})) << query;
    }
}

}  // namespace
