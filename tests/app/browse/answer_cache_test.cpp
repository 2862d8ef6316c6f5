// The kept answers of the grid, the filter panel and the species tree: an
// ask repeated after a write sees the write, the threshold is part of the
// ask, an answer whose statements failed is never kept, and the cache serves
// only the generation an answer was read in, within its bounds.
#include "app/browse/answer_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime/settings_mirrors.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/box_rows.h"

using nlohmann::json;
namespace browse = quillo_tauri::server::browse;

namespace {

// Photos p1 and p2 each carry a tit box at 0.9, p2 also a fox box at 0.8, p3 just a tit box at
// 0.2, and p4 no box. With the floor at 0.5 that leaves two photos and two species in view, the
// numbers the tests below start from.
struct KeptAnswers : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        const std::string tit = quillo_test::top_candidate("Aves", "Paridae", "Parus", "major");
        const std::string fox = quillo_test::top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        exec("INSERT INTO images (lr_id, catalog, captured_at, rating) VALUES "
             "('p1', 'Main', TIMESTAMP '2024-05-01 10:00:00', 3), ('p2', 'Main', TIMESTAMP '2024-06-01 10:00:00', 5), "
             "('p3', 'Other', NULL, 1), ('p4', 'Main', TIMESTAMP '2023-01-01 00:00:00', 0)");
        // The image id comes from a SELECT on lr_id, so one statement makes one box per photo
        // named and no id has to be known beforehand.
        exec("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
             "'to_review', 'bird', 0.9, '" + tit + "' FROM images WHERE lr_id IN ('p1', 'p2')");
        exec("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
             "'to_review', 'mammal', 0.8, '" + fox + "' FROM images WHERE lr_id = 'p2'");
        exec("INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
             "'to_review', 'bird', 0.2, '" + tit + "' FROM images WHERE lr_id = 'p3'");
        // At 0.5 the box on p3 is hidden. A test brings it into view by raising the box's
        // confidence or by lowering this value.
        state.mirrors->rtdetr_min_confidence.set(0.5f);
    }
};

TEST_F(KeptAnswers, AWriteBetweenTwoAsksIsSeen) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    // The pointer is a JSON pointer into the answer. "before" is expected of the repeated ask,
    // "after" of the ask that follows the write.
    struct Case {
        const char* path;
        const char* pointer;
        json before;
        std::string write;
        json after;
    };
    // The rows run in order on one database and their writes add up, so moving a row changes what
    // the others see. The third starts at two species and ends at three by giving p4 a Pica pica;
    // the fourth validates that same box as Vulpes vulpes, a species p2 already has, and falls
    // back to two.
    const Case cases[] = {
        {"/browse-shots?limit=10", "/total", 2,
         "UPDATE detections SET rtdetr_confidence = 0.9 WHERE image_id = (SELECT id FROM images WHERE lr_id = 'p3')",
         3},
        {"/browse-shots?limit=10&stats=0", "/shots/0/lrId", "p2",
         "UPDATE images SET captured_at = TIMESTAMP '2025-01-01 00:00:00' WHERE lr_id = 'p1'", "p1"},
        {"/browse-shots?limit=10", "/species", 2,
         "INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
         "'to_review', 'bird', 0.9, '" + quillo_test::top_candidate("Aves", "Corvidae", "Pica", "pica") +
             "' FROM images WHERE lr_id = 'p4'",
         3},
        // The species count of another page and order of the same filter.
        {"/browse-shots?limit=1&order=rating", "/species", 3,
         "UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes' WHERE image_id = (SELECT id "
         "FROM images WHERE lr_id = 'p4')",
         2},
        {"/filter/options", "/catalogs", json{"Main", "Other"}, "UPDATE images SET catalog = 'Third' WHERE lr_id = 'p3'",
         json{"Main", "Third"}},
        {"/tree", "/stats/species", 2,
         "INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) SELECT id, "
         "'to_review', 'bird', 0.9, '" + quillo_test::top_candidate("Aves", "Corvidae", "Corvus", "corax") +
             "' FROM images WHERE lr_id = 'p1'",
         3},
    };
    for (const auto& c : cases) {
        const auto first = client.get(c.path);
        ASSERT_EQ(first.status, 200) << c.path << ": " << first.body;
        const auto again = client.get(c.path);
        EXPECT_EQ(again.body, first.body) << c.path;
        const json::json_pointer at(c.pointer);
        // The value is read from the second answer, the one a cache can serve, so a wrong kept
        // copy shows here before the write is made.
        EXPECT_EQ(json::parse(again.body).at(at), c.before) << c.path << " " << c.pointer;
        // The change is plain SQL, not a request to a route, so the kept answer has to go stale
        // through the database write itself.
        exec(c.write);
        const auto after = client.get(c.path);
        ASSERT_EQ(after.status, 200) << c.path << ": " << after.body;
        EXPECT_EQ(json::parse(after.body).at(at), c.after) << c.path << " after " << c.write;
    }
}

// Between the two rounds the mirror changes and no table is written. An answer found by its path
// and write generation alone would still say 2; at 0.1 the box on p3 (0.2) joins in and both
// counts become 3.
TEST_F(KeptAnswers, TheThresholdIsPartOfTheAsk) {
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    // A gtest ASSERT can only be used where the function returns void, so this lambda checks the
    // status with EXPECT and goes on to parse.
    auto at = [&](const std::string& path, const char* pointer) {
        const auto r = client.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body).at(json::json_pointer(pointer));
    };
    EXPECT_EQ(at("/browse-shots", "/total"), 2);
    EXPECT_EQ(at("/tree", "/classBreakdown/0/uvCount"), 2);  // the two tits above the floor
    state.mirrors->rtdetr_min_confidence.set(0.1f);
    EXPECT_EQ(at("/browse-shots", "/total"), 3);
    EXPECT_EQ(at("/tree", "/classBreakdown/0/uvCount"), 3);
}

TEST_F(KeptAnswers, AKeptSpeciesCountServesOnlyItsOwnFilter) {
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    auto species = [&](const std::string& path) {
        const auto r = client.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body).at("species");
    };
    struct Case {
        const char* path;
        int want;
    };
    // Nothing is written between these asks, so a count kept by one row is still current for the
    // next. Page size, order and lean leave the count at 2, while ids and catalog narrow it: p1
    // has the tit alone, and the only photo in Other has its box under the floor. The last row
    // returns to the first filter after the two narrower ones.
    const Case cases[] = {
        {"/browse-shots?limit=10", 2},  // the tit and the fox
        {"/browse-shots?limit=1&order=oldest", 2},
        {"/browse-shots?limit=10&ids=p1", 1},
        {"/browse-shots?limit=10&catalog=Other", 0},
        {"/browse-shots?limit=3&stats=1&lean=1", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(species(c.path), c.want) << c.path;
}

TEST_F(KeptAnswers, AnAnswerThatMetAFailedStatementIsNotKept) {
    auto served = quillo_test::serve_routes(state);
    quillo_test::Client client(served.port);
    auto& kept = *state.browse_answers;
    // The rows are set aside so the table can come back with the same content. CREATE TABLE AS
    // carries columns and rows but no keys or defaults, which is enough for the reads below.
    exec("CREATE TABLE detections_away AS SELECT * FROM detections");
    exec("DROP TABLE detections");
    // The panel's box lists fail alone: the photo lists are answered, the
    // whole is not kept.
    const auto options = client.get("/filter/options");
    ASSERT_EQ(options.status, 200) << options.body;
    EXPECT_EQ(json::parse(options.body).at("catalogs"), (json{"Main", "Other"}));
    EXPECT_EQ(json::parse(options.body).at("iucn"), json::array());
    // A status of 200 does not make an answer worth keeping: were this one stored, the empty lists
    // would be served again once the table is back.
    EXPECT_EQ(kept.options.size(), 0u);
    EXPECT_EQ(client.get("/tree").status, 500);
    EXPECT_EQ(kept.trees.size(), 0u);
    EXPECT_EQ(client.get("/browse-shots").status, 500);
    EXPECT_EQ(client.get("/browse-shots?limit=5").status, 500);
    EXPECT_EQ(kept.shots.size(), 0u);

    exec("CREATE TABLE detections AS SELECT * FROM detections_away");
    for (const char* path : {"/filter/options", "/tree", "/browse-shots"})
        EXPECT_EQ(client.get(path).status, 200) << path;
    // The same three asks now fill one entry each, which shows that the zeros above came from the
    // failures and not from a cache that stores nothing.
    EXPECT_EQ(kept.options.size(), 1u);
    EXPECT_EQ(kept.trees.size(), 1u);
    EXPECT_EQ(kept.shots.size(), 1u);
}

// The bounds are two entries and 100 bytes. The size of an entry is the number handed to put, not
// measured from the text: "A" counts as 10 here.
TEST(GenerationCache, ServesOnlyItsGenerationWithinItsBounds) {
    browse::GenerationCache<std::string> cache(2, 100);
    auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
    cache.put("a", 5, text("A"), 10);
    ASSERT_TRUE(cache.get("a", 5));
    EXPECT_EQ(*cache.get("a", 5), "A");
    EXPECT_FALSE(cache.get("a", 6));  // a write since
    // The generation has to be equal; an entry from a later generation does not serve an earlier
    // reader either.
    EXPECT_FALSE(cache.get("a", 4));
    EXPECT_FALSE(cache.get("b", 5));

    // An answer read before a newer one was kept is not kept.
    cache.put("b", 6, text("B"), 10);
    cache.put("c", 5, text("C"), 10);
    EXPECT_FALSE(cache.get("c", 5));
    EXPECT_EQ(cache.size(), 1u);  // the older "a" went with the newer generation

    // Two entries at most, the least recently used going first; an answer
    // larger than the bytes bound is never kept, and one that does not fit
    // beside the others pushes them out.
    cache.put("c", 6, text("C"), 10);
    // This read is also a use: it makes "b" more recent than "c", so "c" is the one to go when "d"
    // arrives as the third entry.
    ASSERT_TRUE(cache.get("b", 6));
    cache.put("d", 6, text("D"), 10);
    EXPECT_TRUE(cache.get("b", 6));
    EXPECT_FALSE(cache.get("c", 6));
    EXPECT_TRUE(cache.get("d", 6));
    cache.put("e", 6, text("E"), 101);
    EXPECT_FALSE(cache.get("e", 6));
    // With "b" and "d" at 10 each, 95 more would make 115. Dropping one still leaves 105, over the
    // bound of 100, so both go and "f" stays alone.
    cache.put("f", 6, text("F"), 95);
    EXPECT_TRUE(cache.get("f", 6));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
