// The timeline from the database and from the home index.
#include <gtest/gtest.h>

#include "app/home_index/home_index_slot.h"
#include "app/home_index/timeline_sql.h"
#include "core/home_index/timeline_agg.h"
#include "support/box_rows.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace agg = quillo_core::home_index_agg;
namespace coll = quillo_core::collections;
using quillo_core::home_index::HomeIndex;
using quillo_test::top_candidate;

namespace {

// On a failed build the empty index lets the test carry on to its comparisons, with the failure
// already recorded.
HomeIndex index_of(quillo_core::db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

// The two keys belong to photo e, whose capture time depends on when the test runs, so its bucket
// cannot be written as a constant.
struct TimelineDb : quillo_test::BoxDb {
    std::string late_key_day, late_key_hour;
    // captured is pasted into the statement as an SQL expression, which lets a caller pass NULL or
    // a sum on now(); a literal needs its own quotes. The other values are bound. With in_session
    // the photo joins the newest session, otherwise the CASE has no ELSE and yields NULL.
    std::int64_t shot(const std::string& lr_id, const std::string& captured, std::optional<std::string> location,
                      bool in_session, std::optional<std::string> candidates) {
        auto id = photo(lr_id);
        EXPECT_TRUE(c.execute("UPDATE images SET captured_at = " + captured +
                                  ", location = ?, session_id = CASE WHEN ? THEN (SELECT max(id) FROM sessions) END "
                                  "WHERE id = ?",
                              quillo_core::db::params(location, in_session, id)));
        box(id, {.candidates = candidates});
        return id;
    }
    TimelineDb() {
        // The session must exist before the first shot, since shot looks it up with max(id).
        EXPECT_TRUE(c.exec("INSERT INTO sessions (started_at, catalog, source) VALUES "
                           "(TIMESTAMP '2024-03-01 10:00:00', 'Main', 'test')"));
        const auto bird = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto fox = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        // Exactly a day after its session started: plausible; 25 hours: not.
        shot("a", "TIMESTAMP '2024-03-02 10:00:00'", "Paris", true, bird);
        // Being implausible, this photo also loses its vote for the place: counted, it would give
        // Paris two votes on 2024-03-02 and win over Arles.
        shot("b", "TIMESTAMP '2024-03-02 11:00:00'", "Paris", true, bird);
        // One second before 1970, so its time is negative. It is dated and plausible, and its day
        // comes first in the reply.
        shot("c", "TIMESTAMP '1969-12-31 23:59:59'", "Lyon", false, bird);
        // Without a session the database's clock judges.
        shot("d", "CAST(now() AS TIMESTAMP) + INTERVAL 2 DAY", std::nullopt, false, bird);
        // 23 hours ahead is within the one-day allowance, while the two days of d are not. Both
        // lie far enough from the limit that the running time of the test does not matter.
        shot("e", "CAST(now() AS TIMESTAMP) + INTERVAL 23 HOUR", std::nullopt, false, bird);
        // Identified but without a capture time: this is the one photo behind undated 1.
        shot("f", "NULL", std::nullopt, false, bird);
        shot("g", "TIMESTAMP '2024-03-02 08:00:00'", "Arles", false, fox);
        shot("h", "TIMESTAMP '2024-03-02 09:00:00'", std::nullopt, false, bird);
        // No identified box: never counted.
        shot("i", "TIMESTAMP '2024-03-02 12:00:00'", "Paris", false, std::nullopt);
        // Undated as well, but with no identified box it must not raise undated to 2.
        shot("j", "NULL", std::nullopt, false, std::nullopt);
        // The keys are read back from the stored time. Now plus 23 hours usually falls on the next
        // day, but before one in the morning it is still the same day.
        auto day = c.query_str("SELECT strftime(captured_at, '%Y-%m-%d') FROM images WHERE lr_id = 'e'");
        auto hour = c.query_str("SELECT strftime(captured_at, '%Y-%m-%d %H') FROM images WHERE lr_id = 'e'");
        EXPECT_TRUE(day && *day && hour && *hour);
        late_key_day = day && *day ? **day : "";
        late_key_hour = hour && *hour ? **hour : "";
    }
};

// An empty bucket list becomes [], so the reply to a failed statement can be built here too.
nlohmann::json reply(const std::vector<nlohmann::json>& buckets, int dated, int undated, int implausible) {
    return {{"buckets", buckets}, {"dated", dated}, {"undated", undated}, {"implausible", implausible}};
}

// A bucket without a place holds an explicit null, and byGroup is an empty object when no groups
// were given; neither key is left out.
nlohmann::json bucket(const std::string& key, int photos, std::optional<std::string> place, nlohmann::json by_group) {
    return {{"key", key},
            {"photos", photos},
            {"place", place ? nlohmann::json(*place) : nlohmann::json()},
            {"byGroup", by_group}};
}

TEST(Timeline, DaysHoursPlacesAndTheOffAxisPhotos) {
    TimelineDb db;
    const auto ix = index_of(db.c);
    // The index has no clock of its own and takes the time as an argument. Reading it from the
    // database makes both sides judge the photos without a session by the same clock.
    const auto now = now_ms(db.c);
    ASSERT_TRUE(now);
    // The class names are lower case here while the boxes say "Aves" and "Mammalia"; the two must
    // still match.
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    const nlohmann::json none = nlohmann::json::object();
    CardScope march;
    march.from = "2024-03-01";
    march.to = "2024-03-31";
    CardScope mammals;
    // The filter holds group names from the map above, not taxonomic families, so it needs those
    // groups to be passed along with it.
    mammals.fams = {"mammal"};
    struct Case {
        std::string name;
        CardScope scope;
        std::optional<coll::GearGroupMap> groups;
        bool hourly;
        nlohmann::json want;
    };
    // Dated are a, c, e, g and h, undated is f, implausible are b and d. On 2024-03-02 a, g and h
    // make 3 photos, and Paris and Arles tie at one vote, which goes to Arles. The period cuts
    // dated to 3 but leaves undated 1 and implausible 2 as they were. The mammal filter keeps just
    // g in photos and dated, yet byGroup still shows the 2 birds of that day.
    const std::vector<Case> cases = {
        {"days", {}, std::nullopt, false,
         reply({bucket("1969-12-31", 1, "Lyon", none), bucket("2024-03-02", 3, "Arles", none),
                bucket(db.late_key_day, 1, std::nullopt, none)},
               5, 1, 2)},
        {"days with groups", {}, groups, false,
         reply({bucket("1969-12-31", 1, "Lyon", {{"bird", 1}}),
                bucket("2024-03-02", 3, "Arles", {{"bird", 2}, {"mammal", 1}}),
                bucket(db.late_key_day, 1, std::nullopt, {{"bird", 1}})},
               5, 1, 2)},
        {"hours", {}, std::nullopt, true,
         reply({bucket("1969-12-31 23", 1, "Lyon", none), bucket("2024-03-02 08", 1, "Arles", none),
                bucket("2024-03-02 09", 1, std::nullopt, none), bucket("2024-03-02 10", 1, "Paris", none),
                bucket(db.late_key_hour, 1, std::nullopt, none)},
               5, 1, 2)},
        {"a period", march, std::nullopt, false, reply({bucket("2024-03-02", 3, "Arles", none)}, 3, 1, 2)},
        {"families", mammals, groups, false,
         reply({bucket("2024-03-02", 1, "Arles", {{"bird", 2}, {"mammal", 1}})}, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        // The database side takes a strftime format and the index side a flag, so both must be
        // derived from the same hourly value.
        const auto sql = timeline_value(db.c, c.scope, c.groups, c.hourly ? kHourFormat : kDayFormat, 0.5f);
        EXPECT_FALSE(sql.failed) << c.name;
        EXPECT_EQ(sql.value, c.want) << c.name << "\n" << sql.value.dump();
        const auto mem = agg::timeline_value(ix, c.scope, c.groups, c.hourly, *now, 0.5f);
        ASSERT_TRUE(mem) << c.name;
        EXPECT_EQ(*mem, c.want) << c.name << "\n" << mem->dump();
    }
}

TEST(Timeline, BucketKeysOfTheCalendar) {
    // -1000 ms has to round down to the day before: plain integer division would give day 0 and
    // 1970-01-01. The others cover the leap day of a year divisible by 400 and the first and last
    // four-digit years, where year 1 is padded to "0001".
    const std::vector<std::tuple<std::int64_t, bool, std::string>> cases = {
        {0, false, "1970-01-01"},
        {-1000, false, "1969-12-31"},
        {-1000, true, "1969-12-31 23"},
        {951782400000, false, "2000-02-29"},
        {1709373600000, true, "2024-03-02 10"},
        {-62135596800000, false, "0001-01-01"},
        {253402214400000, false, "9999-12-31"},
    };
    for (const auto& [ms, hourly, want] : cases) EXPECT_EQ(agg::bucket_key(ms, hourly), want) << ms;
}

TEST(Timeline, AFailingStatementGivesNoBuckets) {
    TimelineDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const auto sql = timeline_value(db.c, {}, std::nullopt, kDayFormat, 0.5f);
    EXPECT_TRUE(sql.failed);
    // After a failure the caller still gets a reply of the usual shape, with an empty list and
    // zero counts.
    EXPECT_EQ(sql.value, reply({}, 0, 0, 0));
}

TEST(Timeline, TheIndexAnswersAsTheDatabase) {
    quillo_test::BoxDb lib;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {400, 1200}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    // COALESCE is needed because NULL NOT IN (...) is NULL, and the WHERE would then pass over the
    // rows without a state.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // Built after the updates, so that the index and the statements start from the same rows.
    const auto ix = index_of(lib.c);
    const auto now = now_ms(lib.c);
    ASSERT_TRUE(now);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"},"other":"x"})");
    // The first scope stays at its defaults, the second has a start date but no end, and the third
    // asks for "x", the map's value for "other".
    std::vector<CardScope> scopes(3);
    scopes[1].catalog = "Main";
    scopes[1].from = "2023-01-01";
    scopes[2].fams = {"bird", "x"};
    for (std::size_t s = 0; s < scopes.size(); ++s)
        for (bool hourly : {false, true}) {
            const auto sql = timeline_value(lib.c, scopes[s], groups, hourly ? kHourFormat : kDayFormat, 0.35f);
            ASSERT_FALSE(sql.failed);
            // Two empty replies would be equal and prove nothing, so the scope has to find
            // something first.
            EXPECT_FALSE(sql.value["buckets"].empty()) << s;
            const auto mem = agg::timeline_value(ix, scopes[s], groups, hourly, *now, 0.35f);
            ASSERT_TRUE(mem);
            EXPECT_EQ(*mem, sql.value) << s << " " << hourly;
        }
}

}  // namespace
