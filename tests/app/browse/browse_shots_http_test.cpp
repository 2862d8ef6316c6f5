// GET and POST /browse-shots over HTTP on a server state of its own: the
// two forms answer alike, the early answer, "stats" and "lean", refused
// bodies and date bounds, and a failed query answered as a failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/browse/tree_routes.h"
#include "app/runtime/settings_mirrors.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

// Works on bytes, leaving letters, digits and four marks as they are and writing the rest as % and
// two hex digits. A plus sign becomes %2B, so a limit of "+1" reaches the server as a plus and not
// as a space. The loop variable is unsigned because isalnum is undefined for negative values.
std::string encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The first pair gets "?" and later ones "&", decided by whether the string is still empty. No
// parameters give an empty string, so the path is asked bare.
std::string query_of(const std::map<std::string, std::string>& p) {
    std::string q;
    for (const auto& [k, v] : p) q += (q.empty() ? "?" : "&") + encode(k) + "=" + encode(v);
    return q;
}

// p2 holds two boxes, an undecided tit and a validated fox, which is what the species and lean
// checks need. p3 has no date and a box below the floor of 0.5, and p4 has no box, so these two
// stand for the photos without animals.
struct BrowseShotsHttp : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        const std::string tit =
            R"([{"label":"Parus major","confidence":0.7,"taxonomy":{"kingdom":"Animalia","class":"Aves",)"
            R"("family":"Paridae","genus":"Parus","species":"major"}}])";
        const std::string fox =
            R"([{"label":"Vulpes vulpes","taxonomy":{"kingdom":"Animalia","class":"Mammalia","family":"Canidae",)"
            R"("genus":"Vulpes","species":"vulpes"}}])";
        exec("INSERT INTO images (lr_id, catalog, captured_at, rating, rel_dir) VALUES "
             "('p1', 'Main', TIMESTAMP '2024-05-01 10:00:00', 3, 'a'), "
             "('p2', 'Main', TIMESTAMP '2024-06-01 10:00:00', 5, 'a/b'), "
             "('p3', 'Other', NULL, 1, 'c'), ('p4', 'Main', TIMESTAMP '2023-01-01 00:00:00', 0, 'a')");
        // The candidates go in as an argument and not as part of the format string, since fmt
        // would read their braces as placeholders.
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates, "
                         "aesthetics_score) SELECT id, 'to_review', 'bird', 0.9, '{}', 0.4 FROM images WHERE lr_id "
                         "IN ('p1', 'p2')",
                         tit));
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates, "
                         "validated_species) SELECT id, 'validated', 'mammal', 0.8, '{}', 'Vulpes vulpes (Fox)' FROM "
                         "images WHERE lr_id = 'p2'",
                         fox));
        exec(fmt::format("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) "
                         "SELECT id, 'to_review', 'bird', 0.2, '{}' FROM images WHERE lr_id = 'p3'",
                         tit));
        state.mirrors->rtdetr_min_confidence.set(0.5f);
    }

    // Keeps the order of the answer, so comparing the result checks the sorting as well as the
    // choice of photos.
    static std::vector<std::string> ids(const json& body) {
        std::vector<std::string> out;
        for (const auto& s : body.at("shots")) out.push_back(s.at("lrId"));
        return out;
    }
};

TEST_F(BrowseShotsHttp, GetAndPostAnswerAlike) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    struct Case {
        std::map<std::string, std::string> params;
        std::vector<std::string> ids;
    };
    // The default is newest first, so p2 (June) precedes p1 (May). An undated photo comes last in
    // either direction: p3 ends the list under "oldest" too. An id list does not set the order, as
    // "p3,p1" answers p1 first. The folder "a" takes in "a/b", where p2 lies, and the groups
    // parameter maps the family canidae to "pets", which picks p2 for its fox.
    const Case cases[] = {
        {{}, {"p2", "p1"}},
        {{{"ids", "p3,p1"}}, {"p1", "p3"}},  // an id list shows faint boxes
        {{{"ids", "p3,p1"}, {"threshold", "keep"}}, {"p1"}},
        {{{"animals", "without"}}, {"p4", "p3"}},
        {{{"animals", "all"}, {"order", "oldest"}}, {"p4", "p1", "p2", "p3"}},
        {{{"order", "rating"}}, {"p2", "p1"}},
        {{{"order", "best"}, {"lean", "1"}}, {"p2", "p1"}},
        {{{"stats", "0"}, {"limit", "+1"}}, {"p2"}},
        {{{"dir", "a"}, {"limit", "20"}}, {"p2", "p1"}},
        {{{"species", "Vulpes vulpes"}}, {"p2"}},
        {{{"fams", "pets"}, {"groups", R"({"fam":{"canidae":"pets"}})"}}, {"p2"}},
        {{{"classes", "bird"}}, {"p2", "p1"}},
    };
    for (const auto& c : cases) {
        const auto got = client.get("/browse-shots" + query_of(c.params));
        ASSERT_EQ(got.status, 200) << query_of(c.params) << ": " << got.body;
        // The POST body is an object whose values are all strings, the same text the query string
        // carries; an empty map becomes {}.
        const auto posted = client.request("POST", "/browse-shots", {"Content-Type: application/json"},
                                           json(c.params).dump());
        ASSERT_EQ(posted.status, 200) << posted.body;
        const json body = json::parse(got.body);
        // Parsed values are compared, so the order of keys in the two texts does not matter.
        EXPECT_EQ(body, json::parse(posted.body)) << query_of(c.params);
        EXPECT_EQ(ids(body), c.ids) << query_of(c.params);
        EXPECT_EQ(body.at("count"), body.at("shots").size());
    }
}

TEST_F(BrowseShotsHttp, CountsStatsAndLean) {
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    auto get = [&](const std::string& q) {
        auto r = client.get("/browse-shots" + q);
        EXPECT_EQ(r.status, 200) << q << ": " << r.body;
        // With exceptions off a body that is not JSON gives a discarded value instead of throwing
        // here, after the failed status has been reported with its text.
        return json::parse(r.body, nullptr, false);
    };
    // "total" counts the photos that match, "count" those on this page, and "species" is taken
    // over all matches: the one photo on the page does not limit it.
    const json all = get("?limit=1");
    EXPECT_EQ(all.at("total"), 2);
    EXPECT_EQ(all.at("count"), 1);
    EXPECT_EQ(all.at("species"), 2);  // the tit and the fox
    EXPECT_TRUE(get("?stats=0").at("species").is_null());
    EXPECT_TRUE(get("?stats=false").at("species").is_null());
    // Only "0" and "false" switch the count off, as exact text. An empty value, "no" and the
    // upper-case "FALSE" leave it on.
    for (const char* word : {"", "no", "FALSE"}) EXPECT_EQ(get(std::string("?stats=") + word).at("species"), 2) << word;

    const json p2 = get("?ids=p2").at("shots").at(0);
    EXPECT_EQ(p2.at("species"), "Fox");  // the validated box stands for the photo
    EXPECT_EQ(p2.at("speciesAll").size(), 2u);
    EXPECT_FALSE(p2.at("detectionId").is_null());
    EXPECT_EQ(p2.at("state"), "validated");
    for (const char* lean : {"1", "true"}) {
        const json l = get(std::string("?ids=p2&lean=") + lean).at("shots").at(0);
        // The three keys stay in the shot with null values, since at() would throw if one were
        // absent.
        EXPECT_TRUE(l.at("detectionId").is_null() && l.at("state").is_null() && l.at("candidates").is_null());
        EXPECT_EQ(l.at("speciesAll"), p2.at("speciesAll"));
    }
    // A value other than "1" or "true" does not make the answer lean, so the whole shot equals the
    // full one.
    EXPECT_EQ(get("?ids=p2&lean=yes").at("shots").at(0), p2);

    // An id list without any id: the empty answer, without "count".
    for (const char* q : {"?ids=", "?ids=%20,%20,", "?ids=,,,&species=Parus%20major"})
        EXPECT_EQ(get(q), (json{{"shots", json::array()}, {"total", 0}, {"species", 0}})) << q;
}

TEST_F(BrowseShotsHttp, RefusedRequestsAndFailures) {
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};
    // A body that parses but has the wrong shape, such as a number for a value or an array on top,
    // is a 422; one that does not parse is a 400; another content type is a 415 even though "{}"
    // is good JSON. A parameter given twice in the query is refused too, instead of one of them
    // being picked.
    EXPECT_EQ(client.request("POST", "/browse-shots", json_type, R"({"limit": 20})").status, 422);
    EXPECT_EQ(client.request("POST", "/browse-shots", json_type, R"(["limit"])").status, 422);
    EXPECT_EQ(client.request("POST", "/browse-shots", json_type, "{limit").status, 400);
    EXPECT_EQ(client.request("POST", "/browse-shots", {"Content-Type: text/plain"}, "{}").status, 415);
    EXPECT_EQ(client.get("/browse-shots?limit=1&limit=2").status, 400);

    // Bounds the database cannot read as dates: the caller's mistake.
    for (const char* q : {"?from=May", "?to=2024-13-45", "?from=2024-05"}) {
        const auto r = client.get(std::string("/browse-shots") + q);
        EXPECT_EQ(r.status, 400) << q << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", "bad_date"}})) << q;
    }
    // A well-formed date passes, so the refusals above are due to the values and not to the
    // parameter.
    EXPECT_EQ(client.get("/browse-shots?from=2024-05-15").status, 200);

    // A database that cannot answer is a failure, never an empty grid.
    exec("DROP TABLE detections");
    // The three asks cover the plain grid, the grid without its species count, and the photos
    // without animals. The last also depends on the boxes: with the table gone, the server must
    // not conclude that no photo has any.
    for (const char* q : {"", "?limit=5&stats=0", "?animals=without"}) {
        const auto r = client.get(std::string("/browse-shots") + q);
        EXPECT_EQ(r.status, 500) << q << ": " << r.body;
        const json body = json::parse(r.body, nullptr, false);
        // The conditions stop at the first that fails, so at() is reached only on an object with a
        // single key.
        ASSERT_TRUE(body.is_object() && body.size() == 1 && body.at("error").is_string()) << r.body;
    }
}

}  // namespace
