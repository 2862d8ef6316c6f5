/*
 * Checks three readings of the photo library, namely the id listing, the photos without animals
 * and the summary counts, by direct calls and then, for the listings, over HTTP. Tests on PhotoDb
 * insert their own rows through the connection c and compare results with figures worked out by
 * hand. Tests on PhotoRoutes go through a real server: SetUp fills a database file, builds the
 * server state on it, serves the routes and connects a client, in that order. Both halves also
 * break the schema on purpose, because a failed read must show up as a failure and not as an empty
 * answer.
 */
#include "app/review/photo_ids.h"

#include <gtest/gtest.h>

#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/review/species_numbers.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/migrated_db.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/test_support.h"
#include "tools/listing_db.h"

namespace db = quillo_core::db;
namespace fs = std::filesystem;
using namespace quillo_tauri::server;
using namespace quillo_tauri::server::detections;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct PhotoDb : ::testing::Test, quillo_test::MigratedDb {

    void SetUp() override {
        // A failure recorded while the fixture was being constructed becomes fatal here, and gtest
        // then skips the test body instead of running it on a half-built database.
        ASSERT_FALSE(HasFailure());
    }
    // The ASSERT only leaves this helper: a failed statement marks the test as failed, but the
    // calling test goes on with its next line.
    void exec(const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
    // Strips two layers, the query result and the optional value in it, without checking either,
    // so the photo must have been inserted before.
    std::int64_t id_of(const std::string& lr_id) {
        return **c.query_i64("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id));
    }
};

TEST_F(PhotoDb, ImageIdsAndSignatures) {
    // An empty table is a valid answer with all three keys present, which sets it apart from the
    // failed read at the end of this test.
    auto empty = image_ids_value(c, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, json::parse(R"({"count":0,"ids":[],"sigs":{}})"));

    // Four rows but three ids: the row without lr_id is left out of both the count and the
    // signatures. Photo b has an id but a NULL develop_sig, so it is counted and gets no entry in
    // sigs.
    exec("INSERT INTO images (lr_id, catalog, develop_sig) VALUES ('a', 'Main', 's1'), ('b', 'Main', NULL), "
         "('c', 'Other', 's3'), (NULL, 'Main', 's4')");
    auto all = *image_ids_value(c, std::nullopt);
    EXPECT_EQ(all["count"], 3);
    EXPECT_EQ(all["sigs"], json::parse(R"({"a":"s1","c":"s3"})"));
    auto main = *image_ids_value(c, "Main");
    EXPECT_EQ(main["ids"], json({"a", "b"}));
    EXPECT_EQ(main["sigs"], json::parse(R"({"a":"s1"})"));
    // An unknown catalog is not an error; it just matches no photo.
    EXPECT_EQ((*image_ids_value(c, "Nobody"))["count"], 0);

    // A database that cannot answer is an error, never an empty library.
    exec("DROP TABLE images CASCADE");
    EXPECT_FALSE(image_ids_value(c, std::nullopt));
}

TEST_F(PhotoDb, PhotosWithoutAnimals) {
    exec("INSERT INTO images (lr_id, location, geo_city, thumb_version) VALUES "
         "('rejected', '12.5, -3.25', 'Arles', 4), ('low', NULL, NULL, NULL), ('empty', 'Unnamed Road', '', NULL), "
         "('validated', NULL, NULL, NULL), ('candidates', NULL, NULL, NULL), ('bare', 'Camargue', 'Arles', NULL)");
    // One box per photo, each testing one condition. A rejected box, one at 0.2 under the 0.5
    // floor and one with an empty candidate list leave their photo without animals. A validated
    // species counts even with no candidates, and a NULL confidence is not held against the floor.
    // The doubled braces come out of fmt::format as single ones.
    exec(fmt::format(
        "INSERT INTO detections (image_id, state, rtdetr_confidence, candidates, validated_species) VALUES "
        "({}, 'rejected', 0.9, '[{{\"label\":\"x\"}}]', NULL), ({}, 'to_review', 0.2, '[{{\"label\":\"x\"}}]', NULL), "
        "({}, 'to_review', 0.9, '[]', NULL), ({}, 'validated', 0.9, '[]', 'Vulpes vulpes'), "
        "({}, 'to_review', NULL, '[{{\"label\":\"x\"}}]', NULL)",
        id_of("rejected"), id_of("low"), id_of("empty"), id_of("validated"), id_of("candidates")));
    auto rows = quillo_core::collections::images_without_detections(
        c, {"rejected", "low", "empty", "validated", "candidates", "bare", "unknown"}, true, true, 0.5f);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::map<std::string, json> got;
    // Keying by lr_id checks which photos are listed, but not their order, and a repeated row
    // would go unnoticed.
    for (const auto& r : *rows) got[*r.lr_id] = empty_image_json(r);
    // Seven ids go in and four photos come out: validated and candidates have a box that counts,
    // and unknown has no row in images.
    EXPECT_EQ(got.size(), 4u);
    for (const char* listed : {"rejected", "low", "empty", "bare"}) EXPECT_TRUE(got.contains(listed)) << listed;
    // The place label: coordinates and placeholder roads give way to the city.
    EXPECT_EQ(got["rejected"]["location"], "Arles");
    // The NULL thumb_version of the other photos is not looked at; only a stored number is checked
    // to pass through.
    EXPECT_EQ(got["rejected"]["thumbVersion"], 4);
    // The road placeholder is dropped and the city is an empty string, so nothing is left to show:
    // the label is null, not an empty text.
    EXPECT_TRUE(got["empty"]["location"].is_null());
    EXPECT_EQ(got["bare"]["location"], "Camargue");
    EXPECT_EQ(got["low"]["locationManual"], false);
    // Pins the number of keys in the object, so adding or removing a field in empty_image_json
    // means changing this figure too.
    EXPECT_EQ(got["low"].size(), 12u);

    // Without the floor, the low box counts.
    auto unfloored = *quillo_core::collections::images_without_detections(c, {"low"}, true, false, 0.5f);
    EXPECT_TRUE(unfloored.empty());
    // An empty selection means no photos, not the whole library.
    EXPECT_TRUE(quillo_core::collections::images_without_detections(c, {}, true, true, 0.5f)->empty());

    // A selection of a hundred thousand ids, most of them unknown.
    std::vector<std::string> many;
    for (int k = 0; k < 100000; ++k) many.push_back(fmt::format("x{}", k));
    // Placed halfway, bare is found only if the list is read well past its start. The last id,
    // validated, does exist but has a counting box, so one row is expected from 100002 ids.
    many.insert(many.begin() + 50000, "bare");
    many.push_back("validated");
    auto long_list = quillo_core::collections::images_without_detections(c, many, true, true, 0.5f);
    ASSERT_TRUE(long_list) << long_list.error().to_string();
    ASSERT_EQ(long_list->size(), 1u);
    EXPECT_EQ(long_list->at(0).lr_id, "bare");
}

TEST_F(PhotoDb, CoreCountsAndBacklog) {
    // With no boxes at all, every photo row still counts as analyzed and as without animals,
    // thumbnail or not.
    exec("INSERT INTO images (lr_id, catalog, thumbnail_path) VALUES ('a', 'Main', '/t/a'), ('b', 'Main', '/t/b'), "
         "('c', 'Other', NULL), ('d', 'Main', '/t/d')");
    EXPECT_EQ(core_counts(c, std::nullopt, 0.5f),
              (CoreCounts{.images = 0, .analyzed = 4, .without_animals = 4}));

    // Box by box at a floor of 0.5: a has a decided and an open named box, b a decided box and an
    // unnamed one. The boxes of c and d are unnamed, rejected or, at 0.1, too weak, so neither
    // photo counts as having animals.
    exec(fmt::format(
        "INSERT INTO detections (image_id, state, rtdetr_confidence, candidates, bioclip_attempts, manual, "
        "validated_species) VALUES "
        "({a}, 'validated', 0.9, '[{{\"label\":\"x\"}}]', 0, FALSE, 'Vulpes vulpes'), "
        "({a}, 'to_review', 0.9, '[{{\"label\":\"x\"}}]', 0, FALSE, NULL), "
        "({b}, 'overridden', NULL, '[{{\"label\":\"x\"}}]', 0, FALSE, 'Canis lupus'), "
        "({b}, 'to_review', 0.9, NULL, 2, FALSE, NULL), "
        "({c}, 'to_review', 0.9, '[]', 0, FALSE, NULL), "
        "({d}, 'to_review', 0.9, '', 3, FALSE, NULL), "
        "({d}, 'to_review', 0.9, '[]', 0, TRUE, NULL), "
        "({d}, 'rejected', 0.9, '[{{\"label\":\"x\"}}]', 0, FALSE, NULL), "
        "({d}, 'to_review', 0.1, '[{{\"label\":\"x\"}}]', 0, FALSE, NULL)",
        fmt::arg("a", id_of("a")), fmt::arg("b", id_of("b")), fmt::arg("c", id_of("c")), fmt::arg("d", id_of("d"))));
    // Photos a and b make images 2, with three counting boxes, two of them decided. Only a still
    // has a named box to review, so b is the one validated photo, its unnamed box not holding it
    // back. The remaining 4 - 2 = 2 photos are without animals. The override's NULL confidence
    // passes the floor.
    EXPECT_EQ(core_counts(c, std::nullopt, 0.5f), (CoreCounts{.images = 2,
                                                              .images_to_review = 1,
                                                              .detections = 3,
                                                              .validated = 2,
                                                              .validated_photos = 1,
                                                              .analyzed = 4,
                                                              .without_animals = 2}));
    EXPECT_EQ(core_counts(c, "Other", 0.5f), (CoreCounts{.analyzed = 1, .without_animals = 1}));
    // b's box tried twice is waiting; c has no thumbnail; d's boxes are tried
    // three times, drawn by hand or already named.
    EXPECT_EQ(count_unclassified_images(c, 0.5f), 1);
    // Only b's waiting box has exactly two attempts, so the update hits that row alone, and a
    // blur-gated box no longer waits for a name.
    exec("UPDATE detections SET blur_gated = TRUE WHERE bioclip_attempts = 2");
    EXPECT_EQ(count_unclassified_images(c, 0.5f), 0);
}

// A count that could not be read is never passed off as a zero figure.
TEST_F(PhotoDb, CoreCountsSayWhenAStatementFailed) {
    exec("INSERT INTO images (lr_id, catalog) VALUES ('a', 'Main'), ('b', 'Main')");
    EXPECT_FALSE(core_counts(c, std::nullopt, 0.5f).failed);
    exec("DROP TABLE detections");
    // The flag covers the whole set of figures, but what could still be read is kept: the two
    // photos are counted although the box figures failed.
    const auto no_boxes = core_counts(c, std::nullopt, 0.5f);
    EXPECT_TRUE(no_boxes.failed);
    EXPECT_EQ(no_boxes.analyzed, 2);
    exec("DROP TABLE images");
    // Here analyzed is 0 just as it would be for an empty library, so failed is the only thing
    // that tells the two apart.
    const auto nothing = core_counts(c, "Main", 0.5f);
    EXPECT_TRUE(nothing.failed);
    EXPECT_EQ(nothing.analyzed, 0);
}

// The routes on a full server state over a real database.
struct PhotoRoutes : ::testing::Test {
    // Members are destroyed in reverse order, so the client and the server go before the state,
    // and the state before the folder that holds its database. Keep that order when adding
    // members.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    quillo_test::TestServer served;
    std::unique_ptr<quillo_test::Client> client;

    void SetUp() override {
        auto gate = db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            // The block gives the writer back before the server state is built on the same gate.
            // The 30 passed here is the photo count that PhotoIdRoutes expects.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
            ASSERT_TRUE(quillo_tools::fill_listing_db(*w, {30, 80}));
        }
        fs::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        // The routes are served from the member, which lives as long as the test; the local s ends
        // with SetUp.
        served = quillo_test::serve_routes(state);
        ASSERT_NE(served.port, 0);
        client = std::make_unique<quillo_test::Client>(served.port);
    }
    // Hands back the reply whatever its status, so a caller can check refusals as well as answers.
    quillo_test::Reply post(const std::string& path, const std::string& body) {
        return client->request("POST", path, {"Content-Type: application/json"}, body);
    }
};

TEST_F(PhotoRoutes, ListingStatuses) {
    auto ok = client->get("/detections?fields=triage&limit=5");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(json::parse(ok.body)["count"], 5);
    // The detector threshold of the server state applies without min_conf.
    state.mirrors->rtdetr_min_confidence.set(2.0f);
    // No box reaches a threshold of 2, so only boxes without a detector confidence remain, as the
    // loop below checks. An explicit min_conf=0 overrides the threshold and brings the others
    // back.
    auto none = json::parse(client->get("/detections").body);
    auto unfloored = json::parse(client->get("/detections?min_conf=0").body);
    EXPECT_LT(none["count"].get<int>(), unfloored["count"].get<int>());
    for (const auto& r : none["detections"]) EXPECT_TRUE(r["rtdetrConfidence"].is_null());

    auto bad_number = client->get("/detections?limit=ten");
    EXPECT_EQ(bad_number.status, 400);
    EXPECT_NE(bad_number.body.find("limit"), std::string::npos);
    // A repeated parameter is refused rather than settled by taking the first or the last value.
    EXPECT_EQ(client->get("/detections?state=a&state=b").status, 400);
    auto bad_date = client->get("/detections?to=2024-13");
    EXPECT_EQ(bad_date.status, 400);
    // A month given as the upper bound is completed with day 31 before it is checked, so the
    // message names 2024-13-31 and not the 2024-13 that was sent.
    EXPECT_NE(json::parse(bad_date.body)["error"].get<std::string>().find("2024-13-31"), std::string::npos);
}

TEST_F(PhotoRoutes, HostileNumbersAreRefusedAndFailuresStayInTheLog) {
    struct Case {
        const char* name;
        std::string query;
        long status;
        std::string text;  // exact body of a refusal
    };
    // Two refusals with different words: -1 and the smallest i64 parse and are turned down for
    // their sign, while 9223372036854775808 is one past the largest i64 and does not parse at all.
    // The largest values are accepted, even an offset of 9223372036854775807 with a limit of 3,
    // whose sum would not fit in an i64.
    const std::vector<Case> cases = {
        {"negative limit", "limit=-1", 400,
         "Failed to deserialize query string: limit: invalid value `-1`, expected a non-negative i64"},
        {"negative offset", "offset=-5", 400,
         "Failed to deserialize query string: offset: invalid value `-5`, expected a non-negative i64"},
        {"smallest i64", "limit=-9223372036854775808", 400,
         "Failed to deserialize query string: limit: invalid value `-9223372036854775808`, expected a non-negative i64"},
        {"past i64", "offset=9223372036854775808", 400,
         "Failed to deserialize query string: offset: invalid value `9223372036854775808`, expected i64"},
        {"negative limit, tree form", "fields=tree&limit=-1", 400,
         "Failed to deserialize query string: limit: invalid value `-1`, expected a non-negative i64"},
        {"zero limit", "limit=0", 200, ""},
        {"largest limit", "limit=9223372036854775807", 200, ""},
        {"offset past the end", "offset=9223372036854775807&limit=3", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = client->get("/detections?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, c.text) << c.name;
        }
    }

    // A statement that fails inside the database: the client learns only
    // that the server failed; the database's words go to the durable log.
    {
        // Each pass looks up one remaining index and drops it, until the query finds none. The
        // lock ends with the block, before the requests below are sent.
        auto w = state.writer->lock();
        // The table's indexes hold it in place; they go first.
        while (auto index = w->query_str("SELECT index_name FROM duckdb_indexes() WHERE table_name = 'detections'").value())
            ASSERT_TRUE(w->exec(fmt::format("DROP INDEX \"{}\"", *index)));
        // With the table gone under its usual name, well-formed requests get past the parsing and
        // fail in the database itself.
        auto moved = w->exec("ALTER TABLE detections RENAME TO detections_moved");
        ASSERT_TRUE(moved) << moved.error().to_string();
    }
    for (const std::string path : {"/detections", "/detections?fields=tree", "/detections?fields=triage&limit=5"}) {
        auto failed = client->get(path);
        EXPECT_EQ(failed.status, 500) << path;
        EXPECT_EQ(json::parse(failed.body), json::parse(R"({"error":"internal error"})")) << path << ": " << failed.body;
    }
    auto moved = post("/images/no-detections", R"({"ids":["gen:0"]})");
    EXPECT_EQ(moved.status, 500);
    EXPECT_EQ(json::parse(moved.body), json::parse(R"({"error":"internal error"})")) << moved.body;
    // The replies above were matched whole, so the details can only be found here, and the log has
    // to be read after the requests that wrote it.
    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("detections"), std::string::npos);
    EXPECT_NE(log->find("query_map error: "), std::string::npos);
}

TEST_F(PhotoRoutes, PhotoIdRoutes) {
    // An empty catalog parameter means no filter, so all 30 photos are counted, not those with an
    // empty catalog name.
    auto ids = json::parse(client->get("/image-ids?catalog=").body);
    EXPECT_EQ(ids["count"], 30);
    EXPECT_EQ(json::parse(client->get("/image-ids?catalog=Trips").body)["count"],
              **state.read_pool->lock()->query_i64("SELECT count(*) FROM images WHERE catalog = 'Trips'"));

    auto empty = post("/images/no-detections", R"({"ids":[]})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body), json::parse(R"({"images":[]})"));
    auto some = post("/images/no-detections", R"({"ids":["gen:0","gen:1","gen:2","nobody"]})");
    ASSERT_EQ(some.status, 200) << some.body;
    // The direct call leaves out nobody: an id without a photo must add nothing to the route's
    // answer and must not make it fail.
    const auto expected = *quillo_core::collections::images_without_detections(
        *state.read_pool->lock(), {"gen:0", "gen:1", "gen:2"}, true, true, 0.5f);
    EXPECT_EQ(json::parse(some.body)["images"].size(), expected.size());
    // A lone string in place of the array and a missing ids key are both refused, unlike the empty
    // array above, which is a valid request.
    EXPECT_GE(post("/images/no-detections", R"({"ids":"gen:0"})").status, 400);
    EXPECT_GE(post("/images/no-detections", R"({})").status, 400);
}

}  // namespace
