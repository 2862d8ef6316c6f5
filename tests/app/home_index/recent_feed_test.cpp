// The feed of newly identified photos, page after page from its cursor.
#include "app/home_index/recent_feed.h"

#include <set>

#include <gtest/gtest.h>

#include "support/box_rows.h"

using namespace quillo_tauri::server;
namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using nlohmann::json;
using quillo_test::top_candidate;

namespace {

// Unreadable, empty or absent text gives 24, and a readable number is held between 1 and 60: "0"
// becomes 1, "500" becomes 60. One leading sign is accepted, a second is not. Twenty digits
// overflow and count as unreadable, so they give 24 and not 60.
TEST(RecentFeed, Limit) {
    const std::pair<std::optional<std::string_view>, std::int64_t> cases[] = {
        {std::nullopt, 24}, {"", 24}, {"abc", 24}, {"1.5", 24}, {"0", 1},
        {"-5", 1},          {"1", 1}, {"30", 30}, {"500", 60}, {"99999999999999999999", 24},
        {"+30", 30},        {"+-5", 24}, {"+", 24}, {"--5", 24}};
    for (const auto& [text, want] : cases) EXPECT_EQ(recent_limit(text), want) << text.value_or("(absent)");
}

struct Feed : quillo_test::BoxDb {
    // An error is recorded as a failure and becomes a null JSON value, so a test can go on to its
    // own comparisons.
    json call(std::string_view since, std::int64_t limit, const coll::GearGroupMap& groups = {}) {
        auto v = recent_value(c, since, limit, groups);
        EXPECT_TRUE(v) << v.error().to_string();
        return v ? *v : json();
    }
    // Writes the row directly in order to choose created_at, the time the feed sorts and pages by.
    // The animal class is "bird" on each of these boxes, whatever the candidates say.
    void box_at(std::int64_t image, const std::string& at, std::optional<std::string> validated,
                const std::string& candidates) {
        auto r = c.execute(
            "INSERT INTO detections (image_id, state, validated_species, candidates, animal_class, created_at) "
            "VALUES (?, 'to_review', ?, ?, 'bird', CAST(? AS TIMESTAMP))",
            db::params(image, validated, candidates, at));
        EXPECT_TRUE(r) << r.error().to_string();
    }
};

TEST(RecentFeed, AnEmptyLibraryHasAnEmptyCursor) {
    Feed f;
    EXPECT_EQ(f.call("", 24).dump(), R"({"cursor":"","photos":[]})");
}

// Boxes of one transaction share their time: a page holds all of them
// however small the limit, so none is lost to the next page's strict start.
TEST(RecentFeed, OneTransactionIsNeverCut) {
    Feed f;
    const auto first = f.photo("old");
    f.box(first, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    // The cursor is the time of the old box, and the next page starts strictly after it, so "old"
    // does not come back.
    const std::string cursor = f.call("", 24)["cursor"];
    ASSERT_FALSE(cursor.empty());
    // The transaction gives the 40 boxes one shared time, and 40 is more than the limit of 24 used
    // below.
    ASSERT_TRUE(f.c.begin());
    for (int n = 0; n < 40; ++n)
        f.box(f.photo("new" + std::to_string(n)), {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    ASSERT_TRUE(f.c.commit());
    // A multiset keeps repeats: 40 entries of which 40 are distinct means that no photo was lost
    // between the two pages and none was sent twice.
    std::multiset<std::string> seen;
    std::string at = cursor;
    for (int call = 0; call < 2; ++call) {
        const json page = f.call(at, 24);
        for (const auto& p : page["photos"]) seen.insert(p["lrId"].get<std::string>());
        at = page["cursor"];
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 40u);
    // Nothing new: the cursor comes back as it was.
    const json idle = f.call(at, 24);
    EXPECT_EQ(idle["photos"], json::array());
    EXPECT_EQ(idle["cursor"], at);
}

TEST(RecentFeed, PagesFollowTheFirstNewBox) {
    Feed f;
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird"}})");
    const std::string tit = R"([{"commonName":"Great Tit","taxonomy":{"class":"Aves","family":"Paridae"}}])";
    const std::string fox = R"([{"commonName":"Red Fox","taxonomy":{"class":"Mammalia"}}])";
    const auto a = f.photo("a"), b = f.photo("b"), c = f.photo("c");
    // Photo a alone gets a position; b and c must report null for both coordinates.
    ASSERT_TRUE(f.c.execute("UPDATE images SET lat = 48.5, lon = 2.25 WHERE id = ?", db::params(a)));
    f.box_at(a, "2024-01-01 10:00:01", std::nullopt, tit);
    // b's three new boxes: the first names it, the validated species wins
    // over its candidates.
    f.box_at(b, "2024-01-01 10:00:02", "Vulpes lagopus", tit);
    // These later boxes of b must neither add a second entry nor move its time: b is listed once,
    // at 10:00:02.
    f.box_at(b, "2024-01-01 10:00:03", std::nullopt, fox);
    f.box_at(b, "2024-01-01 10:00:04", std::nullopt, fox);
    // The candidates cannot be parsed, so the species is empty; the group still reads "bird",
    // which the animal class column supplies.
    f.box_at(c, "2024-01-01 10:00:05", std::nullopt, "{not json");

    // With limit 1 the page ends after a, and its time 10:00:01 becomes the cursor. The next call
    // starts from there and returns b and c, then moves the cursor to 10:00:05, the time of c,
    // which also lies past b's boxes at :03 and :04.
    json page = f.call("2024-01-01 10:00:00", 1, groups);
    EXPECT_EQ(page, json::parse(R"({"cursor":"2024-01-01 10:00:01","photos":[{"at":"2024-01-01 10:00:01",)"
                                R"("group":"bird","lat":48.5,"lon":2.25,"lrId":"a","species":"Great Tit"}]})"));
    page = f.call(page["cursor"].get<std::string>(), 60, groups);
    EXPECT_EQ(page, json::parse(R"({"cursor":"2024-01-01 10:00:05","photos":[)"
                                R"({"at":"2024-01-01 10:00:02","group":"bird","lat":null,"lon":null,"lrId":"b",)"
                                R"("species":"Vulpes lagopus"},)"
                                R"({"at":"2024-01-01 10:00:05","group":"bird","lat":null,"lon":null,"lrId":"c",)"
                                R"("species":""}]})"));
    // A cursor the database cannot read as a time is an error.
    EXPECT_FALSE(recent_value(f.c, "garbage", 24, groups));
}

}  // namespace
