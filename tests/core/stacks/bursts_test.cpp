/*
 * Tests how photos are grouped into stacks, and the parsing of capture times this rests on. The
 * small tests feed hand-made frames to group and make_stack and compare members, keys, covers and
 * times. Two larger ones take generated data and use an in-memory database as a second opinion:
 * one compares parsed capture times with its timestamp casts, the other compares time runs with a
 * window query that draws the same runs in SQL. Their random generators have fixed seeds, so a
 * failure can be repeated.
 */
#include "core/stacks/bursts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "core/db/duckdb.h"

using namespace quillo_core;
using namespace quillo_core::bursts;

namespace {

// The order of the members matters: c is opened on db, so db has to be declared first, and it is
// then destroyed last.
struct Mem {
    db::Database db = *db::Database::open(":memory:");
    db::Connection c = *db::Connection::open(db);
};

// A photo of catalog "C", camera "M", serial "S1", one animal.
BurstPhoto frame(std::string id, std::optional<std::int64_t> ms, std::uint32_t count = 1) {
    BurstPhoto p;
    p.lr_id = std::move(id);
    p.capture_ms = ms;
    p.catalog = "C";
    p.camera = "M";
    // Built from p.lr_id because id has been moved from by now. File names thus sort like the ids.
    p.file_name = p.lr_id + ".jpg";
    p.serial = "S1";
    p.animal_count = count;
    return p;
}

// Reduces stacks to their member ids, keeping the order of stacks and of members, so one
// comparison covers both.
std::vector<std::vector<std::string>> members_of(const std::vector<Stack>& stacks) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : stacks) out.push_back(s.members);
    return out;
}

using Members = std::vector<std::vector<std::string>>;

}  // namespace

// Zone-less texts read the way the database reads them as timestamps.
TEST(Bursts, CaptureTimesAgreeWithTheDatabaseOverGeneratedTexts) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(i BIGINT, s VARCHAR)"));
    std::mt19937_64 rng(63);
    std::vector<std::string> texts;
    const int n = 100'000;
    {
        // The block ends the appender's life before the table is read.
        auto app = db::Appender::create(m.c, "t");
        ASSERT_TRUE(app);
        for (int i = 0; i < n; ++i) {
            // Years 1600 to 2400 take in dates before 1970, whose times are negative, and the
            // century rule: 1700, 1800 and 1900 are no leap years while 1600, 2000 and 2400 are.
            const int year = 1600 + static_cast<int>(rng() % 801);
            const int month = 1 + static_cast<int>(rng() % 12);
            const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            // Keeps every day real, for example 29 in February 2024 and 28 in 2023, because the
            // database refuses to cast a day that does not exist.
            const int dim = mdays[month - 1] + (month == 2 && leap ? 1 : 0);
            const int day = 1 + static_cast<int>(rng() % dim);
            std::string s = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", year, month, day,
                                        rng() % 2 ? 'T' : ' ', rng() % 24, rng() % 60, rng() % 60);
            // One to six digits; six reach down to microseconds, the finest step of the database's
            // TIMESTAMP.
            const int frac = static_cast<int>(rng() % 7);  // 0: no fraction
            if (frac > 0) {
                s += '.';
                for (int k = 0; k < frac; ++k) s += static_cast<char>('0' + rng() % 10);
            }
            texts.push_back(s);
            ASSERT_TRUE(app->append_row(std::int64_t{i}, s));
        }
        // Closing flushes the buffered rows; without it the query could miss some of them.
        ASSERT_TRUE(app->close());
    }
    // Milliseconds rounded down, before 1970 too.
    auto rows = m.c.query(
        "SELECT i, (epoch_us(CAST(s AS TIMESTAMP)) - ((epoch_us(CAST(s AS TIMESTAMP)) % 1000 + 1000) % 1000)) "
        "// 1000 FROM t ORDER BY i");
    ASSERT_TRUE(rows) << rows.error().to_string();
    int checked = 0, mismatches = 0;
    // One microsecond before 1970 shows the rounding: the remainder is corrected from -1 to 999,
    // -1 - 999 = -1000, and that divides to -1 ms. Cutting toward zero would give 0, so a parser
    // that truncates differs from the query on early dates.
    ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
        const auto i = static_cast<std::size_t>(r.i64(0));
        const auto ours = parse_capture_ms(texts[i]);
        // A text that does not parse counts as a mismatch too, since each of them is valid.
        if (!ours || *ours != r.i64(1)) {
            // Reports the first four mismatches in full; the rest are only counted, so a
            // systematic error does not flood the output.
            if (++mismatches < 5) ADD_FAILURE() << texts[i] << ": " << (ours ? *ours : -1) << " vs " << r.i64(1);
        }
        // Date and time take 19 characters, and a point with one digit makes 21, so a length above
        // 20 means there is a fraction.
        EXPECT_EQ(has_subsec(texts[i]), texts[i].size() > 20);
        ++checked;
        return true;
    }));
    // Without this, a query that returned no rows would pass with zero mismatches.
    EXPECT_EQ(checked, n);
    EXPECT_EQ(mismatches, 0);
}

TEST(Bursts, CaptureTimeForms) {
    // 2024-05-01 07:30:12 UTC is 1714548612 s after 1970.
    const std::int64_t base = 1714548612000;
    // A zone suffix is accepted but not applied: 07:30:12.500+02:00 gives the same value as
    // 07:30:12.5 without a zone. Digits past the third are cut, so .123456 counts 123 ms. A point
    // with no digit after it is tolerated but is no sub-second time. Days are checked against 1 to
    // 31 and not against the month, so 30 February runs on into March, and second 60 is allowed
    // while 61 is not.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
        bool subsec;
    } cases[] = {
        {"2024-05-01 07:30:12.5", base + 500, true},
        {"2024-05-01T07:30:12.500+02:00", base + 500, true},
        {"  2024-05-01T07:30:12.123456Z \n", base + 123, true},
        {"2024-05-01T07:30:12", base, false},
        {"2024-05-01T07:30:12.", base, false},
        {"2024-05-01T07:30:12Z", base, false},
        {"2024-05-01T07:30:12.x", base, false},
        {"2024-05-01T07:30:60", base + 48'000, false},  // a leap second
        {"2023-02-30 00:00:00", 1677715200000, false},  // 2 March 2023
        {"2024-02-30 00:00:00", 1709251200000, false},  // 1 March 2024
        {"2024-13-01 07:30:12", std::nullopt, false},
        {"2024-00-01 07:30:12", std::nullopt, false},
        {"2024-05-32 07:30:12", std::nullopt, false},
        {"2024-05-01 24:00:00", std::nullopt, false},
        {"2024-05-01 07:60:00", std::nullopt, false},
        {"2024-05-01 07:30:61", std::nullopt, false},
        {"2024-05-01 07:30", std::nullopt, false},
        {"20240501T073012", std::nullopt, false},
        {"2024/05/01 07:30:12", std::nullopt, false},
        {"2024-05-01_07:30:12", std::nullopt, false},
        {"", std::nullopt, false},
    };
    // A text that gives no time must not claim a sub-second part either, so both functions are run
    // on every text.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_capture_ms(c.text), c.ms) << c.text;
        EXPECT_EQ(has_subsec(c.text), c.subsec) << c.text;
    }
}

TEST(Bursts, DaysFromCivilMatchesTheStandardCalendar) {
    using namespace std::chrono;
    // Walks all 292,560 days and takes the standard library's count of days since 1970-01-01 as
    // the reference. The fatal assertion stops at the first wrong day; a plain one would report an
    // offset error once for each day.
    for (sys_days d = sys_days{year{1600} / January / 1}; d <= sys_days{year{2400} / December / 31}; d += days{1}) {
        const year_month_day ymd{d};
        ASSERT_EQ(days_from_civil(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())),
                  d.time_since_epoch().count())
            << int(ymd.year()) << "-" << unsigned(ymd.month()) << "-" << unsigned(ymd.day());
    }
}

TEST(Bursts, CameraAndSerialKeys) {
    using O = std::optional<std::string>;
    // The second argument wins when it has text after trimming, and the first is used only when
    // the second is blank or absent.
    EXPECT_EQ(camera_key(O("Canon"), O("  EOS R5 ")), "EOS R5");
    EXPECT_EQ(camera_key(O(" Canon "), O(" \t")), "Canon");
    EXPECT_EQ(camera_key(O("Canon"), std::nullopt), "Canon");
    // With neither given, the camera key is an empty text, whereas a blank serial becomes no value
    // at all. Grouping needs that difference, because a frame without a serial may join another
    // body's run.
    EXPECT_EQ(camera_key(std::nullopt, std::nullopt), "");
    // Serials stay text, so the leading zero survives.
    EXPECT_EQ(serial_key(O(" 0123 ")), O("0123"));
    EXPECT_EQ(serial_key(O("   ")), std::nullopt);
    EXPECT_EQ(serial_key(std::nullopt), std::nullopt);
}

TEST(Bursts, CoverIsTheChosenFrameElseTheSharpestEarliestOnATie) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A comparison with NaN is false, so picking the highest value needs care when the first frame
    // holds one: starting from a NaN and replacing it only by something greater would keep it. If
    // no frame has a number, the earliest is the cover.
    struct Case {
        const char* name;
        std::vector<float> sharpness;
        int chosen;  // index with the cover flag, -1 for none
        std::string cover;
    } cases[] = {
        {"sharpest", {0.2f, 0.9f, 0.5f}, -1, "b"},
        {"tie goes to the earliest", {0.9f, 0.9f, 0.1f}, -1, "a"},
        {"NaN never wins", {nan, 0.1f, nan}, -1, "b"},
        {"all NaN", {nan, nan, nan}, -1, "a"},
        {"chosen over sharper", {0.2f, 0.9f, 0.5f}, 2, "c"},
    };
    for (const auto& c : cases) {
        std::vector<BurstPhoto> photos;
        for (std::size_t i = 0; i < c.sharpness.size(); ++i) {
            // The times are 0, none and 2000 ms, so each case also covers a member without a
            // capture time.
            photos.push_back(frame(std::string(1, char('a' + i)), i == 1 ? std::nullopt : std::optional<std::int64_t>(1000 * i)));
            photos.back().sharpness = c.sharpness[i];
            photos.back().cover = static_cast<int>(i) == c.chosen;
            // Set on all three, yet b is expected as false below: a frame without a time has no
            // sub-second time.
            photos.back().subsec = true;
        }
        // Taken only after photos is complete, because a push_back may move the elements and leave
        // earlier pointers dangling.
        std::vector<const BurstPhoto*> ptrs;
        for (const auto& p : photos) ptrs.push_back(&p);
        const auto s = make_stack(ptrs, "n:x", true);
        EXPECT_EQ(s.cover, c.cover) << c.name;
        EXPECT_EQ(s.members, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(s.times_ms, (std::vector<std::optional<std::int64_t>>{0, std::nullopt, 2000}));
        EXPECT_EQ(s.times_subsec, (std::vector<bool>{true, false, true}));
        // The span covers the known times only, 2000 - 0, and the missing one in the middle does
        // not disturb it.
        EXPECT_EQ(s.span_ms, 2000);
    }
}

TEST(Bursts, TimeRuns) {
    struct Case {
        const char* name;
        std::vector<BurstPhoto> photos;
        std::int64_t gap;
        Members want;
        std::vector<std::string> keys;
    };
    // These helpers take the frame by value and return the changed copy, so a case can be written
    // in one expression.
    auto serial = [](BurstPhoto p, std::optional<std::string> s) {
        p.serial = std::move(s);
        return p;
    };
    auto excluded = [](BurstPhoto p) {
        p.excluded = true;
        return p;
    };
    // The gap is measured between neighbours, so 0, 450 and 900 chain at a gap of 500 although the
    // ends are 900 apart, and a gap equal to the limit still joins. Limits are held within 50 to
    // 5000 ms: with 10 given, 0 and 50 join, but 101 is 51 later and stays out. A key is t, the
    // first member's id and the animal count. Stacks with a single member are dropped, and a
    // second serial counts even when its frame is far away in time.
    std::vector<Case> cases = {
        {"400 ms apart", {frame("a", 0), frame("b", 400)}, 500, {{"a", "b"}}, {"t:a:1"}},
        {"501 ms apart", {frame("a", 0), frame("b", 501)}, 500, {}, {}},
        {"equal to the gap", {frame("a", 0), frame("b", 500)}, 500, {{"a", "b"}}, {"t:a:1"}},
        {"chained past the gap", {frame("c", 900), frame("a", 0), frame("b", 450)}, 500, {{"a", "b", "c"}}, {"t:a:1"}},
        {"gap 10 acts as 50", {frame("a", 0), frame("b", 50), frame("c", 101)}, 10, {{"a", "b"}}, {"t:a:1"}},
        {"gap 60000 acts as 5000", {frame("a", 0), frame("b", 5000), frame("c", 10001)}, 60000, {{"a", "b"}}, {"t:a:1"}},
        {"split by count",
         {frame("a", 0, 1), frame("b", 100, 1), frame("c", 200, 2), frame("d", 300, 1)},
         500,
         {{"a", "b", "d"}},
         {"t:a:1"}},
        {"counts ascending within a run",
         {frame("a", 0, 3), frame("b", 100, 0), frame("c", 200, 3), frame("d", 300, 0)},
         500,
         {{"b", "d"}, {"a", "c"}},
         {"t:b:0", "t:a:3"}},
        {"two bodies never share",
         {serial(frame("a", 0), "S1"), serial(frame("b", 100), "S2"), serial(frame("c", 200), "S1"),
          serial(frame("d", 300), "S2")},
         500,
         {{"a", "c"}, {"b", "d"}},
         {"t:a:1", "t:b:1"}},
        {"no serial joins the single body",
         {serial(frame("a", 0), "S1"), serial(frame("b", 100), std::nullopt), serial(frame("c", 200), "S1")},
         500,
         {{"a", "b", "c"}},
         {"t:a:1"}},
        {"no serial stays apart when two bodies were seen",
         {serial(frame("a", 0), "S1"), serial(frame("b", 100), std::nullopt), serial(frame("c", 200), "S1"),
          serial(frame("z", 99999), "S2")},
         500,
         {{"a", "c"}},
         {"t:a:1"}},
        {"excluded frame leaves the run",
         {frame("a", 0), excluded(frame("b", 100)), frame("c", 200)},
         500,
         {{"a", "c"}},
         {"t:a:1"}},
        {"no capture time", {frame("a", 0), frame("b", std::nullopt), frame("c", 100)}, 500, {{"a", "c"}}, {"t:a:1"}},
        {"empty", {}, 500, {}, {}},
    };
    for (const auto& c : cases) {
        // The order of the stacks is compared too: within one run the lower animal count comes
        // first, even when its first frame is later, as with b before a.
        const auto stacks = group(c.photos, c.gap);
        EXPECT_EQ(members_of(stacks), c.want) << c.name;
        std::vector<std::string> keys;
        for (const auto& s : stacks) {
            keys.push_back(s.key);
            EXPECT_FALSE(s.native) << c.name;
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST(Bursts, NativeStacksComeFirstAndHoldTheirMembersOnly) {
    // Puts a frame into a native stack, with its position in it.
    auto native = [](BurstPhoto p, std::string key, std::int64_t pos) {
        p.native_key = std::move(key);
        p.native_position = pos;
        return p;
    };
    // Native stacks ignore the time gap: n3 at 0 and n2 at 5000 ms belong together at a gap of
    // 500. m1 at 10,050 lies between t1 and t2 and would join their run if it were treated as a
    // loose frame.
    std::vector<BurstPhoto> photos = {
        frame("t1", 10'000), frame("t2", 10'100),
        native(frame("n3", 0), "K", 2), native(frame("n1", std::nullopt), "K", 1), native(frame("n2", 5000), "K", 1),
        // A native stack left with one member disappears, and the member
        // does not fall back into the time run beside it.
        native(frame("m1", 10'050), "L", 0), native(frame("m2", 10'060), "L", 0),
        // Same native key in another catalog is another stack.
        native(frame("o1", 0), "K", 0),
    };
    // Index 6 is m2 and index 7 is o1. Excluding m2 leaves m1 alone in its stack, and moving o1 to
    // catalog D leaves it alone under its key there.
    photos[6].excluded = true;
    photos[7].catalog = "D";
    const auto stacks = group(photos, 500);
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0].key, "n:K");
    EXPECT_TRUE(stacks[0].native);
    // Position comes before time: n3 is the earliest of the known times but has position 2, so it
    // is last.
    EXPECT_EQ(stacks[0].members, (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(stacks[0].times_ms, (std::vector<std::optional<std::int64_t>>{std::nullopt, 5000, 0}));
    // Latest minus earliest, not last member minus first: the last member's time is 0 and the
    // first has none.
    EXPECT_EQ(stacks[0].span_ms, 5000);
    EXPECT_EQ(stacks[1].key, "t:t1:1");
    EXPECT_EQ(stacks[1].members, (std::vector<std::string>{"t1", "t2"}));
}

// Random bodies and times against the same runs drawn by a window query.
TEST(Bursts, TimeStacksMatchAWindowQuery) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE p(lr_id VARCHAR, catalog VARCHAR, camera VARCHAR, serial VARCHAR, "
                         "ms BIGINT, file VARCHAR, cnt INTEGER)"));
    // A fixed seed again, so both sides see the same photos in every run.
    std::mt19937_64 rng(7);
    std::vector<BurstPhoto> photos;
    auto app = db::Appender::create(m.c, "p");
    ASSERT_TRUE(app);
    for (int i = 0; i < 20'000; ++i) {
        BurstPhoto p;
        // Padding to five digits makes the ids sort as text in the order of their numbers, and no
        // id contains the comma used to join them below.
        p.lr_id = fmt::format("id{:05}", i);
        p.catalog = rng() % 2 ? "A" : "B";
        p.camera = fmt::format("cam{}", rng() % 3);
        // Each camera has two bodies and every photo has a serial, so the rule for missing
        // serials, which the query does not model, stays out of play.
        p.serial = fmt::format("{}-{}", p.camera, rng() % 2);
        // Two catalogs, three cameras and two bodies make 12 sequences of about 1,667 photos each.
        // Over 4,000,000 ms that is one every 2,400 ms on average, so gaps on both sides of 500 ms
        // are plentiful.
        p.capture_ms = static_cast<std::int64_t>(rng() % 4'000'000);
        // A thousand names for 20,000 photos means many repeats, so when times are equal as well,
        // the id decides the order.
        p.file_name = fmt::format("f{}", rng() % 1000);
        p.animal_count = static_cast<std::uint32_t>(rng() % 3);
        ASSERT_TRUE(app->append_row(p.lr_id, p.catalog, p.camera, *p.serial, *p.capture_ms, p.file_name,
                                    std::int64_t{p.animal_count}));
        photos.push_back(std::move(p));
    }
    ASSERT_TRUE(app->close());
    // The first step puts each photo beside its predecessor. The second adds 1 wherever the
    // catalog, camera or serial changes or the gap exceeds 500 ms, so the running sum numbers the
    // runs: gaps of 300, 700 and 200 give runs 1, 1, 2, 2. Counts are split only afterwards, by
    // grouping on run and cnt, so a frame with another count still bridges two others. Groups of
    // one are dropped, as group does.
    auto rows = m.c.query(R"(
        WITH o AS (
          SELECT *, ms - lag(ms) OVER w AS d, lag(catalog) OVER w AS pc, lag(camera) OVER w AS pcam,
                 lag(serial) OVER w AS pser FROM p
          WINDOW w AS (ORDER BY catalog, camera, serial, ms, file, lr_id)),
        r AS (
          SELECT *, sum(CASE WHEN pc IS NULL OR pc <> catalog OR d IS NULL OR d > 500
                               OR pcam <> camera OR pser <> serial
                             THEN 1 ELSE 0 END) OVER w AS run FROM o
          WINDOW w AS (ORDER BY catalog, camera, serial, ms, file, lr_id))
        SELECT string_agg(lr_id, ',' ORDER BY catalog, camera, serial, ms, file, lr_id)
        FROM r GROUP BY run, cnt HAVING count(*) >= 2)");
    ASSERT_TRUE(rows) << rows.error().to_string();
    // Sets, because the query returns its groups in no fixed order. The order of members inside a
    // stack is still compared, as it is part of each joined text.
    std::set<std::string> want;
    ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
        want.insert(r.str(0));
        return true;
    }));
    std::set<std::string> got;
    for (const auto& s : group(photos, 500)) got.insert(fmt::format("{}", fmt::join(s.members, ",")));
    // Guards against an empty comparison: two empty sets would be equal and prove nothing.
    EXPECT_GT(want.size(), 100u);
    EXPECT_EQ(got, want);
}
