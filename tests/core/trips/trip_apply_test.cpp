/*
 * Fills a migrated database with trips and photos, runs the pass that places photos by trip, and
 * compares the rows it leaves. The Library fixture inserts the data and turns a photo's place
 * columns, and the ranking of its box, into short texts. A pass places the photos a trip now wins
 * and also releases those no trip holds any longer, so the tests alternate between editing trips,
 * calling apply and reading rows. A marker written to candidates_geo between passes shows whether
 * a ranking was cleared again. The last test checks the same rules on a large generated library
 * against its own query.
 */
#include "core/trips/trip_apply.h"

#include <random>

#include <gtest/gtest.h>

#include "core/trips/trips.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
using db::params;
using trips::ApplyScope;
using trips::Ymd;

namespace {

// The helpers share the connection c, so a temporary table or view made through it is also seen by
// the next apply.
struct Library : quillo_test::MigratedDb {
    // A photo and one box of it with a geographic verdict.
    void photo(const std::string& lr_id, std::optional<std::string> captured, std::optional<double> lat = {},
               std::optional<double> lon = {}, std::optional<std::string> location = {},
               std::optional<std::string> country = {}, std::optional<std::string> code = {}, bool manual = false) {
        // Each photo starts with 'Old city' and an accuracy of 7. A placed photo loses both
        // values, so they tell a photo the pass wrote from one it left alone.
        auto id = c.query_i64("INSERT INTO images (lr_id, captured_at, lat, lon, location, country, country_code, "
                              "location_manual, geo_city, location_accuracy_m) VALUES (?, CAST(? AS TIMESTAMP), ?, ?, "
                              "?, ?, ?, ?, 'Old city', 7) RETURNING id",
                              params(lr_id, captured, lat, lon, location, country, code, manual));
        // A failed ASSERT returns from photo() only; the calling test goes on without the photo or
        // its box.
        ASSERT_TRUE(id && *id) << (id ? "no id" : id.error().to_string());
        // The box reuses its photo's id, which stays unique while a photo has just this one box.
        // '[]' is a ranking that exists, as opposed to NULL, which verdict() reports as cleared.
        ASSERT_TRUE(c.execute("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, candidates_geo) "
                              "VALUES (?, ?, 0, 0, 1, 1, '[]')",
                              params(**id, **id)));
    }
    std::int64_t trip(const char* start, const char* end, std::optional<trips::ResolvedPlace> place,
                      std::optional<std::int64_t> parent = {}) {
        // The parent is set in a second step because the stage needs an id first. The outer trip
        // must already be saved, and a failed save gives 0.
        auto id = trips::save(c, std::nullopt, *Ymd::parse_iso(start), *Ymd::parse_iso(end), std::nullopt, place);
        EXPECT_TRUE(id) << id.error().to_string();
        if (parent) {
            EXPECT_TRUE(trips::set_parent(c, *id, *parent));
        }
        return id.value_or(0);
    }
    std::vector<std::string> apply(const ApplyScope& scope = ApplyScope::all()) {
        auto r = trips::apply(c, scope);
        EXPECT_TRUE(r) << r.error().to_string();
        auto v = r.value_or(std::vector<std::string>{});
        // Names are compared in byte order, whatever order the pass reports, so expected lists
        // must be sorted too: "shorter" before "stage".
        std::sort(v.begin(), v.end());
        return v;
    }
    // The place columns of a photo, as text.
    std::string place(const std::string& lr_id) {
        // The select list fixes the order of the expected texts: trip, point, accuracy, location,
        // country, code, manual flag, city label, then the three saved values. A column added here
        // has to be added to each of those texts.
        auto r = c.query_row("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (SELECT trip_id, lat, lon, location_accuracy_m, "
                             "location, country, country_code, location_manual, geo_city, pre_trip_location, "
                             "pre_trip_country, pre_trip_country_code FROM images WHERE lr_id = ?)",
                             params(lr_id));
        EXPECT_TRUE(r && *r);
        if (!r || !*r) return "<none>";
        std::string out;
        for (std::size_t i = 0; i < (*r)->size(); ++i) out += (i ? "|" : "") + (*r)->opt_str(i).value_or("NULL");
        return out;
    }
    std::string verdict(const std::string& lr_id) {
        auto v = c.query_str("SELECT COALESCE(d.candidates_geo, 'cleared') FROM detections d JOIN images i ON "
                             "i.id = d.image_id WHERE i.lr_id = ?",
                             params(lr_id));
        return v && *v ? **v : "<none>";
    }
};

trips::ResolvedPlace at(const char* place, double lat, double lon, std::int64_t acc, const char* country,
                        const char* code) {
    // The coordinates given to at() are exact in binary, such as 45.75, so place() can compare
    // them as text without stray digits.
    return {place, lat, lon, acc, country, code, trips::Precision::city};
}

using Names = std::vector<std::string>;

}  // namespace

// Each photo is named after the case it stands for. Among the trips that cover a day, a stage goes
// before a top-level trip, then the shorter span wins, then the higher id.
TEST(TripApply, TheWinningTripPlacesEachEligiblePhoto) {
    Library l;
    const auto march = l.trip("2025-03-01", "2025-03-31", at("Etosha", -19.0, 16.0, 25'000, "Namibia", "NA"));
    const auto stage = l.trip("2025-03-08", "2025-03-12", at("Outjo", -20.0, 16.5, 1'000, "Namibia", "NA"), march);
    // Lyon spans 3 days against 30 for Paris and is saved first, so its win can't come from a
    // higher id.
    const auto short_trip = l.trip("2025-04-09", "2025-04-11", at("Lyon", 45.75, 4.75, 2'000, "France", "FR"));
    l.trip("2025-04-01", "2025-04-30", at("Paris", 48.5, 2.25, 3'000, "France", "FR"));
    // Same dates and same length: the tie falls to the higher id, Milan's.
    l.trip("2025-05-01", "2025-05-05", at("Rome", 41.5, 12.5, 4'000, "Italy", "IT"));
    const auto newer = l.trip("2025-05-01", "2025-05-05", at("Milan", 45.5, 9.25, 5'000, "Italy", "IT"));
    l.trip("2025-06-01", "2025-06-30", trips::ResolvedPlace{});  // stored, then its point removed below
    // A trip without a latitude places nothing, even where it is the only one covering the day.
    ASSERT_TRUE(l.c.exec("UPDATE trips SET lat = NULL WHERE start_date = DATE '2025-06-01'"));
    const auto country_only = l.trip("2025-07-01", "2025-07-02", at("Namibia", -22.0, 17.0, 500'000, "Namibia", "NA"));

    l.photo("stage", "2025-03-10 09:00:00");
    // A longitude without a latitude is not a position of its own, so the trip still places this
    // photo. The 5.0 gives way to the trip's 16.0, and the three texts move to the pre_trip
    // columns.
    l.photo("trip", "2025-03-20 23:59:59", std::nullopt, 5.0, "Etosha pan", "Namibia", "NA");  // half a position
    l.photo("shorter", "2025-04-10 12:00:00");
    l.photo("newest", "2025-05-03 12:00:00");
    l.photo("no point", "2025-06-10 12:00:00");
    // Two trips cover this day; the manual flag is what keeps them off.
    l.photo("by hand", "2025-03-10 12:00:00", std::nullopt, std::nullopt, "Home", "France", "FR", true);
    l.photo("own gps", "2025-03-10 12:00:00", 1.5, 2.5);
    l.photo("no time", std::nullopt);
    // Midnight on the trip's last day: the end date is inclusive.
    l.photo("country", "2025-07-02 00:00:00");
    l.photo("o'brien", "2025-02-10 12:00:00");  // no trip that day

    EXPECT_EQ(l.apply(), (Names{"country", "newest", "shorter", "stage", "trip"}));
    EXPECT_EQ(l.place("stage"), fmt::format("{}|-20.0|16.5|1000|Outjo|Namibia|NA|true|NULL|NULL|NULL|NULL", stage));
    EXPECT_EQ(l.place("trip"),
              fmt::format("{}|-19.0|16.0|25000|Etosha|Namibia|NA|true|NULL|Etosha pan|Namibia|NA", march));
    EXPECT_EQ(l.place("shorter"), fmt::format("{}|45.75|4.75|2000|Lyon|France|FR|true|NULL|NULL|NULL|NULL", short_trip));
    EXPECT_EQ(l.place("newest"), fmt::format("{}|45.5|9.25|5000|Milan|Italy|IT|true|NULL|NULL|NULL|NULL", newer));
    // A place that is only the country's name writes no location.
    EXPECT_EQ(l.place("country"),
              fmt::format("{}|-22.0|17.0|500000|NULL|Namibia|NA|true|NULL|NULL|NULL|NULL", country_only));
    // The 7 and 'Old city' are still there, so the pass did not write these columns.
    EXPECT_EQ(l.place("no point"), "NULL|NULL|NULL|7|NULL|NULL|NULL|false|Old city|NULL|NULL|NULL");
    EXPECT_EQ(l.place("by hand"), "NULL|NULL|NULL|7|Home|France|FR|true|Old city|NULL|NULL|NULL");
    EXPECT_EQ(l.place("own gps"), "NULL|1.5|2.5|7|NULL|NULL|NULL|false|Old city|NULL|NULL|NULL");
    EXPECT_EQ(l.place("no time"), "NULL|NULL|NULL|7|NULL|NULL|NULL|false|Old city|NULL|NULL|NULL");
    // Only the photos that moved are ranked again.
    EXPECT_EQ(l.verdict("stage"), "cleared");
    EXPECT_EQ(l.verdict("own gps"), "[]");
    EXPECT_EQ(l.verdict("o'brien"), "[]");

    // Nothing changed: nothing is written.
    ASSERT_TRUE(l.c.exec("UPDATE detections SET candidates_geo = '[1]'"));
    // '[1]' was just put in place of the cleared rankings; a needless second clearing would turn
    // it back into "cleared".
    EXPECT_EQ(l.apply(), Names{});
    EXPECT_EQ(l.verdict("stage"), "[1]");
}

// The photos go from the stage to the outer trip to no trip. The pre_trip columns must be filled
// at the first placing and left alone on the move, or the second pass would save "Outjo" as the
// photo's own location.
TEST(TripApply, ReleasedPhotosGetBackExactlyTheirPlace) {
    Library l;
    const auto march = l.trip("2025-03-01", "2025-03-31", at("Etosha", -19.0, 16.0, 25'000, "Namibia", "NA"));
    const auto stage = l.trip("2025-03-08", "2025-03-12", at("Outjo", -20.0, 16.5, 1'000, "Namibia", "NA"), march);
    l.photo("lr", "2025-03-10 09:00:00", std::nullopt, std::nullopt, "Okaukuejo", "Namibia", "NA");
    l.photo("bare", "2025-03-10 09:00:00");
    const std::string before = l.place("lr"), bare = l.place("bare");
    EXPECT_EQ(l.apply(), (Names{"bare", "lr"}));

    // The stage goes: the photo moves to the trip and keeps what it had first.
    ASSERT_EQ(trips::delete_trip(l.c, stage), true);
    ASSERT_TRUE(l.c.exec("UPDATE detections SET candidates_geo = '[1]'"));
    EXPECT_EQ(l.apply(), (Names{"bare", "lr"}));
    EXPECT_EQ(l.place("lr"),
              fmt::format("{}|-19.0|16.0|25000|Etosha|Namibia|NA|true|NULL|Okaukuejo|Namibia|NA", march));
    EXPECT_EQ(l.verdict("lr"), "cleared");

    // The trip goes: the photo is no longer placed by hand, has no point,
    // accuracy nor city, and has its own location, country and code back.
    ASSERT_EQ(trips::delete_trip(l.c, march), true);
    EXPECT_EQ(l.apply(), (Names{"bare", "lr"}));
    EXPECT_EQ(l.place("lr"), "NULL|NULL|NULL|NULL|Okaukuejo|Namibia|NA|false|NULL|NULL|NULL|NULL");
    EXPECT_EQ(l.place("bare"), "NULL|NULL|NULL|NULL|NULL|NULL|NULL|false|NULL|NULL|NULL|NULL");
    EXPECT_NE(before, l.place("lr"));  // the trip's accuracy and city label are not kept
    EXPECT_EQ(l.apply(), Names{});
    // has_value() is false for a failed query, while an empty table would give a value without a
    // row. This proves that the table is gone, not just empty.
    EXPECT_FALSE(l.c.query_row("SELECT * FROM trip_want").has_value());  // dropped at the end of the pass
}

// Two ids contain quotes. Pasted into SQL unchanged, the second would form a condition that is
// true for every photo; getting one name back shows that it is matched as plain text.
TEST(TripApply, ScopesLookOnlyAtTheirPhotos) {
    Library l;
    l.photo("o'brien", "2025-03-10 09:00:00");
    l.photo("a' OR 'x'='x", "2025-03-10 09:00:00");
    l.photo("later", "2025-03-11 09:00:00");
    // No trip ever: nothing to do, not even the temporary tables.
    EXPECT_EQ(l.apply(), Names{});
    EXPECT_FALSE(l.c.query_row("SELECT * FROM trip_want").has_value());

    l.trip("2025-03-01", "2025-03-31", at("Etosha", -19.0, 16.0, 25'000, "Namibia", "NA"));
    EXPECT_EQ(l.apply(ApplyScope::one("o'brien")), Names{"o'brien"});
    EXPECT_EQ(l.apply(ApplyScope::one("a' OR 'x'='x")), Names{"a' OR 'x'='x"});
    // Doubled quotes write a single quote inside an SQL literal. The id is read without a check,
    // so the row has to exist.
    const auto first = **l.c.query_i64("SELECT id FROM images WHERE lr_id = 'a'' OR ''x''=''x'");
    EXPECT_EQ(l.apply(ApplyScope::since(first)), Names{"later"});
    // The scoped passes leave nothing over for a full one.
    EXPECT_EQ(l.apply(), Names{});
}

// A pass that stops part-way must not leave photos written to match their
// trip whose rankings were not cleared: the next pass would see nothing to
// change and the stale rankings would stay.
TEST(TripApply, AFailedPassLeavesEveryPhotoAsItWas) {
    Library l;
    const auto first = l.trip("2025-03-01", "2025-03-31", at("Etosha", -19.0, 16.0, 25'000, "Namibia", "NA"));
    l.photo("old", "2025-03-10 09:00:00", std::nullopt, std::nullopt, "Okaukuejo", "Namibia", "NA");
    ASSERT_EQ(l.apply(), Names{"old"});
    // The next pass has one photo to release and one to place, as "old" lies outside April and
    // "new" inside it. Both kinds of write must be undone when it fails.
    ASSERT_EQ(trips::delete_trip(l.c, first), true);
    l.trip("2025-04-01", "2025-04-30", at("Paris", 48.5, 2.25, 3'000, "France", "FR"));
    l.photo("new", "2025-04-10 09:00:00");
    const std::string old_place = l.place("old"), new_place = l.place("new");
    // A view of the same name hides the boxes from this connection, so the
    // pass fails at its last write, after both photos were written.
    ASSERT_TRUE(l.c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS image_id, NULL AS candidates_geo"));
    // Called directly, because l.apply() would record the expected error as a test failure.
    auto r = trips::apply(l.c, ApplyScope::all());
    EXPECT_FALSE(r);
    EXPECT_EQ(l.place("old"), old_place);
    EXPECT_EQ(l.place("new"), new_place);
    ASSERT_TRUE(l.c.exec("DROP VIEW temp.detections"));
    // The retry reports both photos, which it could not do if the failed pass had left either one
    // already matching.
    EXPECT_EQ(l.apply(), (Names{"new", "old"}));
    EXPECT_EQ(l.verdict("old"), "cleared");
}

// A refusal is a successful call that returns false, so the cases check r and *r separately.
TEST(TripApply, ReleaseForGps) {
    Library l;
    l.trip("2025-03-01", "2025-03-31", at("Etosha", -19.0, 16.0, 25'000, "Namibia", "NA"));
    l.photo("placed", "2025-03-10 09:00:00", std::nullopt, std::nullopt, "Okaukuejo", "Namibia", "NA");
    l.photo("free", "2025-02-10 09:00:00");
    ASSERT_EQ(l.apply(), Names{"placed"});
    // The pass has just cleared the rankings, so a marker is needed to see whether a release
    // clears them again.
    ASSERT_TRUE(l.c.exec("UPDATE detections SET candidates_geo = '[1]'"));
    const std::string placed = l.place("placed"), free = l.place("free");
    // The point must be complete, finite and in range. The last two cases have a good point but no
    // placed photo to release.
    struct Case {
        const char* name;
        const char* lr_id;
        std::optional<float> lat, lon;
    } refused[] = {
        {"latitude 91", "placed", 91.0f, 2.0f},
        {"no longitude", "placed", 1.0f, std::nullopt},
        {"not finite", "placed", 1.0f, std::numeric_limits<float>::infinity()},
        {"on no trip", "free", 1.0f, 2.0f},
        {"no such photo", "gone", 1.0f, 2.0f},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = trips::release_for_gps(l.c, c.lr_id, c.lat, c.lon);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(l.place("placed"), placed);
        EXPECT_EQ(l.place("free"), free);
    }
    EXPECT_EQ(l.verdict("placed"), "[1]");
    // The null point is still a position the photo's own metadata gives.
    auto r = trips::release_for_gps(l.c, "placed", 0.0f, 0.0f);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // The new point has no accuracy, the texts come back from the pre_trip columns, and the manual
    // flag is off.
    EXPECT_EQ(l.place("placed"), "NULL|0.0|0.0|NULL|Okaukuejo|Namibia|NA|false|NULL|NULL|NULL|NULL");
    EXPECT_EQ(l.verdict("placed"), "cleared");
    // Its own point keeps it off the trip.
    EXPECT_EQ(l.apply(), Names{});
}

// Many photos and trips: the pass agrees with the winner a query written
// here picks, and deleting every trip gives each photo back its place.
TEST(TripApply, AgreesWithAWrittenQueryOverALibrary) {
    Library l;
    const int kPhotos = quillo_test::kSanitized ? 10'000 : 100'000, kTrips = quillo_test::kSanitized ? 60 : 300;
    // mt19937 gives the same sequence for a seed on every platform. Adding or moving a call to
    // rng() changes the data drawn after it.
    std::mt19937 rng(64);
    // Stages pick their parent from these ids only, so nesting stops at one level.
    std::vector<std::int64_t> tops;
    auto text = [&](const std::string& sql, const db::Params& p = {}) {
        auto v = l.c.query_str(sql, p);
        EXPECT_TRUE(v && *v);
        return v && *v ? **v : std::string();
    };
    for (int k = 0; k < kTrips; ++k) {
        // Starts fall on days 0 to 329 and lengths add up to 19, so the last possible end is day
        // 348, still within 2025 like the photos.
        const int day = static_cast<int>(rng() % 330), len = static_cast<int>(rng() % 20);
        std::string s = text(fmt::format("SELECT CAST(DATE '2025-01-01' + {} AS VARCHAR)", day));
        std::string e = text(fmt::format("SELECT CAST(DATE '2025-01-01' + {} AS VARCHAR)", day + len));
        std::optional<trips::ResolvedPlace> place;
        // About one trip in five has no place and must never win. Every third k names the place
        // like its country, which must leave location NULL. The point differs for each k, so
        // values taken from the wrong trip would show.
        if (rng() % 5) place = at(k % 3 ? "Somewhere" : "Namibia", -20.0 + k, 16.0 + k, 1000 * k, "Namibia", "NA");
        std::optional<std::int64_t> parent;
        if (!tops.empty() && rng() % 3 == 0) {
            // A stage of one or two days within an existing top-level trip.
            parent = tops[rng() % tops.size()];
            s = text("SELECT CAST(start_date + 1 AS VARCHAR) FROM trips WHERE id = ?", params(*parent));
            e = text("SELECT CAST(least(start_date + 2, end_date) AS VARCHAR) FROM trips WHERE id = ?",
                     params(*parent));
            // For a parent of one day, 2025-02-10, s is 02-11 and e is 02-10, so the stage takes
            // that single day. ISO dates sort as text in date order.
            if (e < s) s = e;
        }
        const auto id = l.trip(s.c_str(), e.c_str(), place, parent);
        if (!parent) tops.push_back(id);
    }
    // The moduli mix the cases: multiples of 50 have no time, of 7 a full position, of 11 at least
    // a longitude, of 13 the manual flag. Photo 22 has only a longitude and so stays eligible. The
    // 8760 hours are the 365 days of 2025.
    ASSERT_TRUE(l.c.exec(fmt::format(
        "INSERT INTO images (lr_id, captured_at, lat, lon, location, country, country_code, location_manual) "
        "SELECT 'p' || i, CASE WHEN i % 50 = 0 THEN NULL ELSE TIMESTAMP '2025-01-01' + to_hours(i % 8760) END, "
        "CASE WHEN i % 7 = 0 THEN 10.0 END, CASE WHEN i % 7 = 0 OR i % 11 = 0 THEN 20.0 END, "
        "CASE WHEN i % 3 = 0 THEN 'Lr place ' || i END, CASE WHEN i % 3 = 0 THEN 'Botswana' END, "
        "CASE WHEN i % 3 = 0 THEN 'BW' END, i % 13 = 0 FROM range({}) t(i)",
        kPhotos)));
    const char* kBefore = "SELECT lr_id, lat, lon, location, country, country_code, location_manual FROM images";
    ASSERT_TRUE(l.c.exec(fmt::format("CREATE TEMP TABLE before AS {}", kBefore)));
    // The winner, written independently of the pass.
    ASSERT_TRUE(l.c.exec(
        "CREATE TEMP TABLE expected AS SELECT i.lr_id, t.id AS trip_id FROM images i JOIN trips t "
        "ON i.captured_at::DATE >= t.start_date AND i.captured_at::DATE <= t.end_date "
        "WHERE t.lat IS NOT NULL AND t.lon IS NOT NULL AND i.captured_at IS NOT NULL "
        "AND NOT (i.lat IS NOT NULL AND i.lon IS NOT NULL) AND NOT COALESCE(i.location_manual, FALSE) "
        "QUALIFY row_number() OVER (PARTITION BY i.id ORDER BY CASE WHEN t.parent_id IS NULL THEN 1 ELSE 0 END, "
        "t.end_date - t.start_date, t.id DESC) = 1"));
    // In that table both end dates are inclusive, and row_number keeps one trip per photo: stages
    // first, then the smaller end minus start (2 for April 9 to 11, 29 for all of April), then the
    // higher id.
    const auto expected = **l.c.query_i64("SELECT COUNT(*) FROM expected");
    // With no matches, the zero counts below would pass without comparing anything.
    ASSERT_GT(expected, 100);
    auto changed = l.apply();
    EXPECT_EQ(static_cast<std::int64_t>(changed.size()), expected);
    auto disagree = [&](const char* sql) { return **l.c.query_i64(sql); };
    // The FULL JOIN keeps photos the query places nowhere, and IS DISTINCT FROM treats two NULLs
    // as equal. With <>, a photo placed by only one side would compare to NULL and go uncounted.
    EXPECT_EQ(disagree("SELECT COUNT(*) FROM images i FULL JOIN expected e USING (lr_id) "
                       "WHERE i.trip_id IS DISTINCT FROM e.trip_id"),
              0);
    EXPECT_EQ(disagree("SELECT COUNT(*) FROM images i JOIN trips t ON t.id = i.trip_id JOIN before b USING (lr_id) "
                       "WHERE i.lat IS DISTINCT FROM t.lat OR i.lon IS DISTINCT FROM t.lon "
                       "OR i.location_accuracy_m IS DISTINCT FROM t.accuracy_m "
                       "OR i.location IS DISTINCT FROM (CASE WHEN t.place = t.country THEN NULL ELSE t.place END) "
                       "OR i.country IS DISTINCT FROM t.country OR i.country_code IS DISTINCT FROM t.country_code "
                       "OR NOT i.location_manual OR i.pre_trip_location IS DISTINCT FROM b.location "
                       "OR i.pre_trip_country IS DISTINCT FROM b.country "
                       "OR i.pre_trip_country_code IS DISTINCT FROM b.country_code"),
              0);
    EXPECT_EQ(l.apply(), Names{});

    // The rows go straight from the table, not through trips::delete_trip, so the pass itself has
    // to find the photos whose trip no longer exists.
    ASSERT_TRUE(l.c.exec("DELETE FROM trips"));
    EXPECT_EQ(static_cast<std::int64_t>(l.apply().size()), expected);
    // Every photo has its location, country and code back; the placed ones
    // lose the trip's point and are no longer marked as placed by hand.
    EXPECT_EQ(disagree("SELECT COUNT(*) FROM images i JOIN before b USING (lr_id) "
                       "WHERE i.location IS DISTINCT FROM b.location OR i.country IS DISTINCT FROM b.country "
                       "OR i.country_code IS DISTINCT FROM b.country_code OR i.trip_id IS NOT NULL "
                       "OR i.pre_trip_location IS NOT NULL"),
              0);
    EXPECT_EQ(disagree("SELECT COUNT(*) FROM images i JOIN expected e USING (lr_id) "
                       "WHERE i.lat IS NOT NULL OR i.location_manual"),
              0);
    // Photos the query did not pick keep their own point and flag through both passes, including
    // those with only a longitude.
    EXPECT_EQ(disagree("SELECT COUNT(*) FROM images i JOIN before b USING (lr_id) WHERE i.lr_id NOT IN "
                       "(SELECT lr_id FROM expected) AND (i.lat IS DISTINCT FROM b.lat OR i.lon IS DISTINCT FROM b.lon "
                       "OR i.location_manual IS DISTINCT FROM b.location_manual)"),
              0);
}
