/*
 * Checks that HomeIndex::build turns the rows of a database into the right columns, and that a
 * failed read gives an error instead of a shorter index. Library fills a generated database, and
 * the index built from it is compared with DuckDB's own reading of the same queries and with fixed
 * values for the edge rows. Further tests drive the parallel reader behind the build through a
 * query error, a throwing worker and a worker that cannot start. The last ones check the day count
 * and the small helpers for parsing, grouping and interning.
 */
#include "core/home_index/home_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "core/home_index/stats_facts.h"
#include "core/home_index/worker_start.h"
#include "core/review/collections/species_key.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

using namespace quillo_core;
using namespace quillo_core::home_index;

namespace {

struct Library : quillo_test::MigratedDb {
    // The first number of the shape is the photo count, which the test with {3000, 9000} relies
    // on. Edge rows are left out where a test wants only the generated ones.
    explicit Library(bool edges = true, quillo_tools::ListingDbShape shape = {400, 1200}) {
        auto filled = quillo_tools::fill_listing_db(c, shape);
        EXPECT_TRUE(filled) << filled.error().to_string();
        if (edges) {
            auto added = quillo_tools::add_listing_edge_rows(c);
            EXPECT_TRUE(added) << added.error().to_string();
        }
    }
    // On failure the error is recorded and an index without rows returned, so the caller's checks
    // on counts fail instead of reading a missing result.
    HomeIndex build(std::uint64_t generation = 7) {
        auto ix = HomeIndex::build(c, generation);
        EXPECT_TRUE(ix) << ix.error().to_string();
        return ix ? std::move(*ix) : HomeIndex::empty(generation);
    }
};

// A text cell as the index holds it: the text, or none for NULL.
std::optional<std::string> text_of(const HomeIndex& ix, std::uint32_t id) {
    // NULL has the reserved id kNone, while an empty text is interned like any other, so the two
    // stay apart.
    if (id == kNone) return std::nullopt;
    EXPECT_LT(id, ix.strs.strs.size());
    return ix.strs.strs[id];
}

// The index may hold a float where DuckDB gives a double, so both are narrowed first: 0.35 as a
// double differs from 0.35f, but not once it is a float too. NaN equals nothing, itself included,
// and needs its own branch. The argument missing is what the column holds for NULL, NaN or 0.
bool same_float(double got, std::optional<double> want, double missing) {
    const double w = want.value_or(missing);
    if (std::isnan(w)) return std::isnan(got);
    return static_cast<float>(got) == static_cast<float>(w) || got == w;
}

// An unknown name fails the test, and row 0 is returned only so that the caller can go on.
std::size_t row_of(const HomeIndex& ix, std::string_view lr_id) {
    for (std::size_t i = 0; i < ix.photo_count(); ++i)
        if (ix.lr_id(i) == lr_id) return i;
    ADD_FAILURE() << "no photo " << lr_id;
    return 0;
}

// Every column of the index against DuckDB's row reader running the same
// query texts, row by row, on a generated library with its edge rows.
TEST(HomeIndexBuild, EveryColumnMatchesWhatDuckDbReadsRowByRow) {
    Library lib;
    const HomeIndex ix = lib.build();
    EXPECT_EQ(ix.generation, 7u);

    // Sorting by the first column, the photo id, gives the order of the index, so row i is photo i
    // on both sides. The column numbers used below are positions in the select list of
    // photo_query_sql() and must follow any change to it.
    auto photos = lib.c.query(fmt::format("SELECT * FROM ({}) q ORDER BY 1", photo_query_sql()));
    ASSERT_TRUE(photos) << photos.error().to_string();
    auto prows = photos->rows();
    ASSERT_TRUE(prows);
    ASSERT_EQ(ix.photo_count(), prows->size());
    // One offset more than photos: the name of photo i lies between offsets i and i + 1, the last
    // photo's included.
    ASSERT_EQ(ix.lr_id_offsets.size(), prows->size() + 1);
    for (std::size_t i = 0; i < prows->size(); ++i) {
        const db::Row& r = (*prows)[i];
        SCOPED_TRACE(r.str(1));
        EXPECT_EQ(ix.photo_id[i], r.i64(0));
        EXPECT_EQ(ix.lr_id(i), r.str(1));
        EXPECT_EQ(ix.thumb_version[i], r.i64(2));
        EXPECT_EQ(text_of(ix, ix.catalog[i]), r.opt_str(3));
        EXPECT_EQ(ix.captured_ms[i], r.opt_i64(4).value_or(kMissing));
        // This bit tells only whether there is a session start, not when it was.
        EXPECT_EQ(bit(ix.has_session_start, i), !r.is_null(5));
        // The order here must be that of query columns 6 to 12, since k alone pairs a vector with
        // its column.
        const std::vector<std::uint32_t>* texts[] = {&ix.lens, &ix.camera, &ix.country, &ix.country_code,
                                                     &ix.place, &ix.place_key, &ix.place_qualified};
        for (std::size_t k = 0; k < std::size(texts); ++k)
            EXPECT_EQ(text_of(ix, (*texts[k])[i]), r.opt_str(6 + k)) << "column " << 6 + k;
        EXPECT_TRUE(same_float(ix.lat[i], r.opt_f64(13), NAN));
        EXPECT_TRUE(same_float(ix.lon[i], r.opt_f64(14), NAN));
        EXPECT_EQ(bit(ix.has_geo, i), r.boolean(15));
        EXPECT_EQ(ix.rating[i], r.i64(16));
        EXPECT_EQ(text_of(ix, ix.color_label[i]), r.opt_str(17));
        EXPECT_EQ(text_of(ix, ix.format[i]), r.opt_str(18));
        EXPECT_TRUE(same_float(ix.focal_mm[i], r.opt_f64(19), NAN));
        EXPECT_EQ(text_of(ix, ix.rel_dir[i]), r.opt_str(20));
        EXPECT_EQ(ix.session_id[i], r.opt_i64(21).value_or(kMissing));
    }

    // Detections in the index's order: by photo, then by id. The SQL form of
    // the species key fails on a text that is not JSON, so it reads such
    // texts as missing, as the index does, and it reads no regional form,
    // which the key of a box does not read.
    auto dets = lib.c.query(fmt::format(
        "SELECT q.*, {key} FROM ({sql}) q JOIN (SELECT * REPLACE (CASE WHEN json_valid(candidates) THEN "
        "candidates END AS candidates, NULL AS validated_form) FROM detections) d ON d.id = q.id "
        "ORDER BY q.image_id, q.id",
        fmt::arg("sql", detection_query_sql()), fmt::arg("key", collections::species_key_sql("d"))));
    ASSERT_TRUE(dets) << dets.error().to_string();
    auto drows = dets->rows();
    ASSERT_TRUE(drows);
    ASSERT_EQ(ix.det_count(), drows->size());
    ASSERT_EQ(ix.det_offsets.size(), ix.photo_count() + 1);
    for (std::size_t d = 0; d < drows->size(); ++d) {
        const db::Row& r = (*drows)[d];
        SCOPED_TRACE(fmt::format("detection {}", r.i64(26)));
        // The link between box and photo is held twice, as det_photo[d] and as the range from
        // det_offsets[p] up to, but without, det_offsets[p + 1]. Both must name the same photo.
        const std::uint32_t p = ix.det_photo[d];
        EXPECT_EQ(ix.photo_id[p], r.i64(0));
        EXPECT_LE(ix.det_offsets[p], d);
        EXPECT_LT(d, ix.det_offsets[p + 1]);
        EXPECT_TRUE(same_float(ix.det_confidence[d], r.opt_f64(1), NAN));
        const std::string st = r.str(2);
        // The flag bits are 1 for rejected, 2 for query column 3, 4 for validated or overridden,
        // and 8 for query column 25. A validated box with only column 3 true thus has 2 + 4 = 6.
        const std::uint8_t flags = (st == "rejected" ? 1 : 0) | (r.boolean(3) ? 2 : 0) |
                                   (st == "validated" || st == "overridden" ? 4 : 0) | (r.boolean(25) ? 8 : 0);
        EXPECT_EQ(ix.det_flags[d], flags);
        EXPECT_EQ(text_of(ix, ix.species[d]), r.opt_str(4));
        // A box holds only the number of its triple of texts; boxes with the same three texts
        // share one entry.
        const auto& triple = ix.class_keys[ix.class_key[d]];
        EXPECT_EQ(text_of(ix, triple[0]), r.opt_str(5));
        EXPECT_EQ(text_of(ix, triple[1]), r.opt_str(6));
        EXPECT_EQ(text_of(ix, triple[2]), r.opt_str(7));
        EXPECT_EQ(text_of(ix, ix.order[d]), r.opt_str(8));
        EXPECT_EQ(text_of(ix, ix.common_name[d]), r.opt_str(9));
        EXPECT_EQ(text_of(ix, ix.breed[d]), r.opt_str(10));
        // These three scores hold 0 for NULL, unlike the confidences and the box corners, which
        // hold NaN. A reader of the index cannot tell a missing score from a real 0.
        EXPECT_TRUE(same_float(ix.cover_score[d], r.opt_f64(11), 0));
        EXPECT_TRUE(same_float(ix.aesthetics[d], r.opt_f64(12), 0));
        EXPECT_TRUE(same_float(ix.iucn_score[d], r.opt_f64(13), 0));
        EXPECT_EQ(text_of(ix, ix.focus_label[d]), r.opt_str(15));
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_float(ix.bbox[d][k], r.opt_f64(16 + k), NAN)) << k;
        EXPECT_TRUE(same_float(ix.top_confidence[d], r.opt_f64(20), NAN));
        // The in-memory key agrees with the SQL form of the same key.
        EXPECT_EQ(text_of(ix, ix.species_key[d]), r.opt_str(27));
    }
    // Every id names an interned text; the class keys are distinct.
    for (const auto& t : ix.class_keys)
        for (auto id : t) EXPECT_TRUE(id == kNone || id < ix.strs.strs.size());
    // Looking up text k must give k back, which fails as soon as one text is stored under two ids.
    for (std::size_t k = 0; k < ix.strs.strs.size(); ++k) EXPECT_EQ(ix.strs.id(ix.strs.strs[k]), k);
}

// The rows at the edges, against what they must read as.
TEST(HomeIndexBuild, EdgeRowsReadAsTheyMust) {
    Library lib;
    const HomeIndex ix = lib.build();
    // The iso, implausible, iucn_code and breed_lower columns have no counterpart in the
    // row-by-row comparison and get their fixed values in this test.
    struct PhotoCase {
        const char* lr_id;
        double iso;  // NaN: none
        const char* place_key;
        const char* place_qualified;  // nullptr: none
        bool implausible, has_session_start, has_geo;
        const char* format;  // nullptr: none
        const char* color;
    } photos[] = {
        {"edge:0", 400, "Saint-Pierre (FR)", "Saint-Pierre (FR)", false, true, true, "RAW", "blue"},
        {"edge:1", NAN, "Saint-Pierre (BE)", "Saint-Pierre (BE)", true, true, false, "TIFF", ""},
        {"edge:2", NAN, nullptr, nullptr, false, true, false, "", "red"},
        {"edge:3", 1, "Amboseli", "Amboseli (KE)", false, true, true, nullptr, ""},
        {"edge:4", NAN, "Saint-Pierre (FR)", "Saint-Pierre (FR)", false, true, false, "PNG", ""},
    };
    for (const auto& c : photos) {
        SCOPED_TRACE(c.lr_id);
        const std::size_t i = row_of(ix, c.lr_id);
        // NaN would fail EXPECT_EQ even against NaN.
        if (std::isnan(c.iso))
            EXPECT_TRUE(std::isnan(ix.iso[i])) << ix.iso[i];
        else
            EXPECT_EQ(ix.iso[i], c.iso);
        // A std::string must not be made from a null pointer, so nullptr is turned to "none"
        // before that.
        EXPECT_EQ(text_of(ix, ix.place_key[i]), c.place_key ? std::optional<std::string>(c.place_key) : std::nullopt);
        EXPECT_EQ(text_of(ix, ix.place_qualified[i]),
                  c.place_qualified ? std::optional<std::string>(c.place_qualified) : std::nullopt);
        EXPECT_EQ(bit(ix.implausible, i), c.implausible);
        EXPECT_EQ(bit(ix.has_session_start, i), c.has_session_start);
        EXPECT_EQ(bit(ix.has_geo, i), c.has_geo);
        EXPECT_EQ(text_of(ix, ix.format[i]), c.format ? std::optional<std::string>(c.format) : std::nullopt);
        EXPECT_EQ(text_of(ix, ix.color_label[i]), c.color);
    }
    // Captured before 1970: milliseconds below zero.
    EXPECT_EQ(ix.captured_ms[row_of(ix, "edge:0")], -1000);
    EXPECT_EQ(ix.captured_ms[row_of(ix, "edge:3")], kMissing);

    // The boxes of the edge photos, in id order within each photo.
    struct DetCase {
        const char* lr_id;
        // Place of the box within its photo, counted from 0.
        std::size_t nth;
        // The same bits as in the row-by-row test: 2 | 8 is a box that is neither rejected nor
        // validated.
        std::uint8_t flags;
        std::uint8_t iucn_code;
        const char* species;     // nullptr: none
        // Can differ from the species shown: the first box of edge:1 reads "Genus alpha" but is
        // keyed "Genus beta".
        const char* species_key;  // nullptr: none
        // An empty breed stays an empty text and does not become "none", as the box of edge:2
        // shows.
        const char* breed_lower;
        const char* order;
    } dets[] = {
        // The candidate text that is not JSON reads as no candidate.
        {"edge:0", 0, 2 | 8, 1, nullptr, nullptr, "bichon frisé", nullptr},
        {"edge:0", 1, 1, 2, "Vulpes vulpes", "Vulpes vulpes", "bichon frisé", "Carnivora"},
        {"edge:1", 0, 2 | 4, 3, "Genus alpha", "Genus beta", nullptr, "Ord"},
        {"edge:1", 1, 2, 0, "Circus cyaneus", "Circus cyaneus", nullptr, nullptr},
        {"edge:2", 0, 2 | 4, 0, "Lacerta viridis", "Lacerta viridis", "", nullptr},
        {"edge:3", 0, 0, 1, nullptr, nullptr, nullptr, nullptr},
    };
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    for (const auto& c : dets) {
        SCOPED_TRACE(fmt::format("{} #{}", c.lr_id, c.nth));
        const std::size_t p = row_of(ix, c.lr_id);
        const std::size_t d = ix.det_offsets[p] + c.nth;
        // Without this check a number past the photo's last box would quietly read a box of the
        // next photo.
        ASSERT_LT(d, ix.det_offsets[p + 1]);
        EXPECT_EQ(ix.det_flags[d], c.flags);
        EXPECT_EQ(ix.iucn_code[d], c.iucn_code);
        EXPECT_EQ(text_of(ix, ix.species[d]), opt(c.species));
        EXPECT_EQ(text_of(ix, ix.species_key[d]), opt(c.species_key));
        EXPECT_EQ(text_of(ix, ix.breed_lower[d]), opt(c.breed_lower));
        EXPECT_EQ(text_of(ix, ix.order[d]), opt(c.order));
    }
    // A photo without boxes has an empty range, two equal offsets in a row.
    EXPECT_EQ(ix.det_offsets[row_of(ix, "edge:4")], ix.det_offsets[row_of(ix, "edge:4") + 1]);
    // The boxes without a photo, or whose photo is gone, are left out.
    auto boxes = lib.c.query_i64("SELECT count(*) FROM detections d JOIN images i ON i.id = d.image_id");
    // The inner join drops the boxes that have no photo. The result wraps an optional, hence the
    // two stars below.
    ASSERT_TRUE(boxes);
    EXPECT_EQ(static_cast<std::int64_t>(ix.det_count()), **boxes);
    // A lookup adds nothing: a text that was never interned has no id.
    EXPECT_EQ(ix.strs.id("no row holds this text"), std::nullopt);
}

TEST(HomeIndexBuild, AnEmptyDatabaseAndTwoBuildsOfTheSameRows) {
    quillo_test::MigratedDb empty_db;
    auto none = HomeIndex::build(empty_db.c, 3);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(none->photo_count(), 0u);
    EXPECT_EQ(none->det_count(), 0u);
    EXPECT_TRUE(none->strs.strs.empty());
    // Built from no rows, the offsets still hold their leading 0. HomeIndex::empty() has no
    // offsets at all, so code that reads det_offsets[p + 1] must look at the photo count first.
    EXPECT_EQ(none->det_offsets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(none->lr_id_offsets, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(HomeIndex::empty(3).det_offsets.empty());

    Library lib(false, {3000, 9000});
    const HomeIndex a = lib.build(), b = lib.build();
    ASSERT_EQ(a.photo_count(), 3000u);
    EXPECT_EQ(a.photo_id, b.photo_id);
    EXPECT_EQ(a.det_offsets, b.det_offsets);
    ASSERT_EQ(a.det_count(), b.det_count());
    for (std::size_t d = 0; d < a.det_count(); ++d) {
        // Compared as texts, because an id has a meaning only within the strs of its own index.
        ASSERT_EQ(text_of(a, a.species_key[d]), text_of(b, b.species_key[d])) << d;
        ASSERT_EQ(a.det_flags[d], b.det_flags[d]) << d;
    }
}

// With a table of the queries gone, the build must pass DuckDB's message on, table name included,
// and must not return an index with empty columns.
TEST(HomeIndexBuild, ABuildFailsOnTheErrorOfItsQueries) {
    quillo_test::MigratedDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE species_current"));
    auto ix = HomeIndex::build(db.c, 1);
    ASSERT_FALSE(ix);
    EXPECT_NE(ix.error().to_string().find("species_current"), std::string::npos) << ix.error().to_string();
}

// The workers' read: an error midway through the stream, or an exception
// of a worker, fails the read instead of ending it short.
TEST(HomeIndexBuild, AFailureMidwayFailsTheWholeRead) {
    db::Database database = *db::Database::open(":memory:");
    db::Connection c = *db::Connection::open(database);
    // TRY leaves the lambda early with the error, so the return type is spelled out. The statement
    // is declared before its stream and so outlives it.
    auto run = [&](const char* sql, bool throw_at_end) -> Result<std::vector<std::size_t>> {
        auto st = TRY(prepare_streamed(c, sql));
        auto stream = TRY(st.execute_streaming());
        // The first function makes a state for a worker, the second adds a chunk to that state.
        // Each worker counts into its own, so the counting needs no lock, and the caller sums the
        // states.
        return par_consume<std::size_t>(
            stream, [] { return std::size_t{0}; },
            [&](std::size_t& rows, const db::Chunk& chunk) {
                // The value 99'999 is the last of the 100,000 rows, so one worker throws after
                // nearly all rows were handed out. An exception that left a thread's function
                // would end the process, so it has to come back as an error.
                for (std::size_t r = 0; r < chunk.size(); ++r)
                    if (throw_at_end && chunk.opt_i64(0, r) == 99'999) throw std::runtime_error("worker gave up");
                rows += chunk.size();
            });
    };
    auto all = run("SELECT * FROM range(100000)", false);
    ASSERT_TRUE(all) << all.error().to_string();
    std::size_t total = 0;
    for (auto n : *all) total += n;
    EXPECT_EQ(total, 100000u);
    // There is a state for each worker, also for one that got no chunk.
    EXPECT_EQ(all->size(), worker_count());

    // The error comes at row 500,000 of a million, when chunks have already been counted; the
    // partial counts must not come back as a result.
    auto midway = run("SELECT CASE WHEN range < 500000 THEN range ELSE error('boom') END FROM range(1000000)", false);
    ASSERT_FALSE(midway);
    EXPECT_NE(midway.error().to_string().find("boom"), std::string::npos);

    auto thrown = run("SELECT * FROM range(100000)", true);
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().to_string().find("worker gave up"), std::string::npos);
}

// A worker thread that cannot start (a thread limit, no memory) fails the
// build with the reason, after the workers already started ended; the
// next build, with threads to be had, reads every row.
TEST(HomeIndexBuild, AWorkerThatCannotStartFailsTheBuild) {
    Library lib(false, {300, 900});
    // Lifts the forced failure even when an ASSERT leaves the test early; otherwise builds in
    // later tests of the same process would fail too.
    struct Clear {
        ~Clear() { fail_worker_start_for_tests(std::nullopt); }
    } clear;
    // Fails worker 1, so that worker 0 is already running and has to be ended. On a machine with
    // one worker this is 0, and the only worker fails.
    const std::size_t second = std::min<std::size_t>(1, worker_count() - 1);
    // A missing value becomes -1 and then the largest size_t, which no row count equals.
    auto count = [&](const char* sql) { return static_cast<std::size_t>(lib.c.query_i64(sql)->value_or(-1)); };
    struct Case {
        const char* name;
        // The two builds return different types; each is reduced to its number of rows so that one
        // loop can check both.
        std::function<Result<std::size_t>()> build;
        std::size_t rows;  // a photo row, a statistics row per box
    };
    const Case cases[] = {
        {"home index", [&]() -> Result<std::size_t> { return TRY(HomeIndex::build(lib.c, 1)).photo_count(); },
         count("SELECT count(*) FROM images")},
        {"statistics facts", [&]() -> Result<std::size_t> { return TRY(StatsFacts::build(lib.c, 1)).size(); },
         count("SELECT count(*) FROM detections")},
    };
    for (const auto& c : cases) {
        fail_worker_start_for_tests(second);
        auto refused = c.build();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().to_string().find("could not start"), std::string::npos)
            << c.name << ": " << refused.error().to_string();
        // Lifted before the second build, which uses the same connection and so also shows that
        // the failed one left it usable.
        fail_worker_start_for_tests(std::nullopt);
        auto built = c.build();
        ASSERT_TRUE(built) << c.name << ": " << built.error().to_string();
        EXPECT_EQ(*built, c.rows) << c.name;
    }
}

// The day count against DuckDB's own for every day of 1600-2400.
TEST(HomeIndex, DaysFromCivilCountsAsDuckDbDoes) {
    db::Database database = *db::Database::open(":memory:");
    db::Connection c = *db::Connection::open(database);
    // The end of range() is left out, so the last day is 2400-12-31.
    auto r = c.query(
        "SELECT year(d), month(d), day(d), date_diff('day', DATE '1970-01-01', d::DATE) "
        "FROM range(TIMESTAMP '1600-01-01', TIMESTAMP '2401-01-01', INTERVAL 1 DAY) t(d)");
    ASSERT_TRUE(r) << r.error().to_string();
    // Mistakes are counted, not reported one by one, since a wrong formula could miss on hundreds
    // of thousands of days.
    std::size_t days = 0, wrong = 0;
    ASSERT_TRUE(r->for_each([&](const db::Row& row) {
        ++days;
        if (days_from_civil(row.i64(0), static_cast<std::uint32_t>(row.i64(1)), static_cast<std::uint32_t>(row.i64(2))) !=
            row.i64(3))
            ++wrong;
        return true;
    }));
    // The 801 years have 801 * 365 = 292,365 days, plus 195 leap days: 201 years divisible by 4,
    // less the six centuries not divisible by 400. A short read would otherwise pass with no
    // mistakes.
    EXPECT_EQ(days, 292'560u);
    EXPECT_EQ(wrong, 0u);
}

TEST(HomeIndex, SmallHelpers) {
    // The first number of the text counts, so "1/250" gives 1. Zero counts as none, and "1.2.3" is
    // not cut down to 1.2 but gives none.
    struct {
        const char* text;
        double want;
    } isos[] = {{"ISO 400", 400}, {"400", 400}, {"0", NAN}, {"auto", NAN}, {"", NAN}, {"1/250", 1}, {"6.4", 6.4},
                {"1.2.3", NAN}};
    for (const auto& c : isos) {
        const double got = exif_num(c.text);
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.text << " " << got;
        else
            EXPECT_EQ(got, c.want) << c.text;
    }
    // Names match in their exact case; an unknown or missing one gives 0.
    EXPECT_EQ(sect_code("bird"), 1);
    EXPECT_EQ(sect_code("aquatic"), 5);
    EXPECT_EQ(sect_code("Bird"), 0);
    EXPECT_EQ(sect_code(std::nullopt), 0);

    // Three photos; detections read out of order.
    auto g = group_order({2, 0, 2, 2}, {40, 5, 10, 30}, 3);
    // Photo 0 has one box, photo 1 none and photo 2 three, hence 0, 1, 1, 4. The order lists the
    // rows as read: row 1 for photo 0, then those of photo 2 by id, 10, 30 and 40, which are rows
    // 2, 3 and 0.
    EXPECT_EQ(g.offsets, (std::vector<std::uint32_t>{0, 1, 1, 4}));
    EXPECT_EQ(g.order, (std::vector<std::uint32_t>{1, 2, 3, 0}));
    std::vector<std::array<float, 4>> boxes{{1, 2, 3, 4}, {5, 6, 7, 8}};
    // Reorders the vector itself: the box that stood at 1 is now at 0.
    permute(boxes, {1, 0});
    EXPECT_EQ(boxes[0][0], 5);

    Strs s;
    // Ids count up from 0 in the order of first appearance, and a text seen again keeps its first
    // id.
    EXPECT_EQ(s.intern_str("a"), 0u);
    EXPECT_EQ(s.intern_str("b"), 1u);
    EXPECT_EQ(s.intern_str("a"), 0u);
    EXPECT_EQ(s.id("b"), 1u);
    EXPECT_EQ(s.id("c"), std::nullopt);
}

}  // namespace
