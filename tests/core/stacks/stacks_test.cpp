/*
 * Exercises the stack index, which groups photos either by a Lightroom folder stack (keys starting
 * with "n:") or by close capture times on one camera body (keys starting with "t:"). The settings
 * and list expansion tests need no photos, while the rest insert images, boxes and catalog rows
 * and then call compute with a gap in milliseconds and a confidence threshold. Catalog tests also
 * write a real .lrcat file, whose path must be in the catalogs table before compute runs. Results
 * are compared as "key=member,member" strings, so a wrong key, member or member order shows up
 * alike.
 */
#include "core/stacks/stacks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/ranges.h>

#include "core/migrations/settings.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/core/stacks/stack_catalog.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::stacks;
namespace dm = quillo_core::database_migrations;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own migrated
// database (the connection c) and its own temporary folder for catalog files.
struct StacksDb : ::testing::Test, quillo_test::MigratedDb {
    quillo_test::TempDir tmp;

    // ASSERT_TRUE in a helper returns from the helper alone. The calling test goes on after a
    // failed statement, but is already marked as failed and has the SQL in its message.
    void exec(const std::string& sql, const db::Params& p = {}) {
        auto r = c.execute(sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // A photo of catalog `cat`; its images.id.
    std::int64_t photo(const std::string& lr_id, const std::string& cat, std::optional<std::string> captured,
                       std::optional<std::string> model = "EOS R5", std::optional<std::string> serial = "S1",
                       std::string path = "") {
        // The capture time is bound as text and cast, so a nullopt becomes a NULL timestamp. An
        // empty path turns into one built from the id, for example "/p/a.CR3" for "a". EXPECT is
        // used because a function that returns a value cannot hold a fatal ASSERT; 0 is returned
        // on failure.
        auto id = c.query_i64(
            "INSERT INTO images (lr_id, catalog, captured_at, camera_make, camera_model, camera_serial, lr_path) "
            "VALUES (?, ?, CAST(? AS TIMESTAMP), 'Canon', ?, ?, ?) RETURNING id",
            db::params(lr_id, cat, captured, model, serial, path.empty() ? "/p/" + lr_id + ".CR3" : path));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
    // Adds one detection to a photo. A nullopt confidence or focus score is stored as NULL, which
    // is a case of its own in the counting and sharpness rules below.
    void box(std::int64_t image, std::optional<double> conf, std::string state = "to_review",
             std::optional<double> focus = std::nullopt, std::optional<double> focus_adv = std::nullopt) {
        exec("INSERT INTO detections (image_id, rtdetr_confidence, state, focus_score, focus_score_advanced) "
             "VALUES (?, ?, ?, ?, ?)",
             db::params(image, conf, state, focus, focus_adv));
    }
};

// Turns each stack into text such as "t:a:1=a,b,c", in the order of idx.stacks, so that one
// comparison covers the keys, the members and both orders.
std::vector<std::string> keys_of(const StackIndex& idx) {
    std::vector<std::string> out;
    for (const auto& s : idx.stacks) out.push_back(s.key + "=" + fmt::format("{}", fmt::join(s.members, ",")));
    return out;
}

}  // namespace

TEST(StackSettings, LoadReadsTheGapStrictlyAndClampsIt) {
    quillo_test::MigratedDb m;
    // A missing enabled value means on, while "0" and "true" both read as off. A gap that parses
    // as a whole number is clamped to 50..5000, so "-3" gives 50 and "99999" gives 5000. Text that
    // does not parse, including a leading space, a lone sign, "1e3" or a number too large for 64
    // bits, gives the default of 500 and is not clamped.
    struct Case {
        std::optional<std::string> enabled, gap;
        bool want_enabled;
        std::int64_t want_gap;
    } cases[] = {
        {std::nullopt, std::nullopt, true, 500}, {"1", "+700", true, 700}, {"0", "-3", false, 50},
        {"true", "99999", false, 5000},          {"1", "", true, 500},      {"1", "+", true, 500},
        {"1", "1e3", true, 500},                 {"1", " 700", true, 500},  {"1", "99999999999999999999", true, 500},
    };
    for (const auto& cs : cases) {
        // The database is shared by the cases. Without this delete, a nullopt case would read the
        // value the previous case stored instead of a missing row.
        ASSERT_TRUE(m.c.exec("DELETE FROM settings WHERE key IN ('stacks_enabled', 'stack_gap_ms')"));
        if (cs.enabled) {
            ASSERT_TRUE(dm::set_setting(m.c, "stacks_enabled", *cs.enabled));
        }
        if (cs.gap) {
            ASSERT_TRUE(dm::set_setting(m.c, "stack_gap_ms", *cs.gap));
        }
        const auto s = StackSettings::load(m.c);
        EXPECT_EQ(s.enabled.load(), cs.want_enabled) << cs.enabled.value_or("-");
        EXPECT_EQ(s.gap_ms.load(), cs.want_gap) << cs.gap.value_or("-");
    }
}

TEST(StackSettings, IntroductionIsDueOnlyWhileStacksAreOnByDefault) {
    quillo_test::MigratedDb m;
    // The on flag is an argument of its own, apart from the stored setting. A stored "0" or "1"
    // for stacks_enabled ends the introduction even with on set, because the user has then chosen;
    // a seen value of "0" still leaves it due.
    struct Case {
        std::optional<std::string> enabled, seen;
        bool on, due;
    } cases[] = {
        {std::nullopt, std::nullopt, true, true}, {std::nullopt, "1", true, false}, {std::nullopt, "0", true, true},
        {std::nullopt, std::nullopt, false, false}, {"1", std::nullopt, true, false}, {"0", std::nullopt, true, false},
    };
    for (const auto& cs : cases) {
        ASSERT_TRUE(m.c.exec("DELETE FROM settings WHERE key IN ('stacks_enabled', 'stacks_intro_seen')"));
        if (cs.enabled) {
            ASSERT_TRUE(dm::set_setting(m.c, "stacks_enabled", *cs.enabled));
        }
        if (cs.seen) {
            ASSERT_TRUE(dm::set_setting(m.c, "stacks_intro_seen", *cs.seen));
        }
        EXPECT_EQ(stacks_intro_due(m.c, cs.on), cs.due)
            << cs.enabled.value_or("-") << " " << cs.seen.value_or("-") << " " << cs.on;
    }
}

TEST(StackIndex, ExpansionAddsTheOtherFramesOnceAndMarksOtherCounts) {
    StackIndex idx;
    idx.stacks.push_back({"n:K", {"a", "b", "c", "d"}, "a", {}, {}, 0, true});
    idx.stacks.push_back({"t:x:1", {"x", "y"}, "x", {}, {}, 0, false});
    // by_member maps a member to the position of its stack in idx.stacks, so both maps and the
    // vector must agree when an index is built by hand like this.
    for (const auto& m : {"a", "b", "c", "d"}) idx.by_member[m] = 0;
    for (const auto& m : {"x", "y"}) idx.by_member[m] = 1;
    idx.animal_count_of = {{"a", 1}, {"b", 1}, {"c", 2}, {"x", 1}, {"y", 1}, {"lone", 3}};  // d unknown

    // want_marks holds the frames that were added, never the given ones. In the case of two frames
    // of one stack, b brings in c and d but not a, which is already listed. Both get OtherCount,
    // since c has 2 animals against b's 1 and d's count is unknown. Then y brings in x, and with 1
    // animal each x gets SameCount.
    struct Case {
        const char* name;
        std::vector<std::string> given, want_list;
        std::map<std::string, StackFollow, std::less<>> want_marks;
    };
    using F = StackFollow;
    const Case cases[] = {
        {"in no stack", {"lone"}, {"lone"}, {}},
        {"same count follows, others stay", {"a"}, {"a", "b", "c", "d"},
         {{"b", F::SameCount}, {"c", F::OtherCount}, {"d", F::OtherCount}}},
        {"two frames of one stack", {"b", "a", "y"}, {"b", "a", "y", "c", "d", "x"},
         {{"c", F::OtherCount}, {"d", F::OtherCount}, {"x", F::SameCount}}},
        // From d (unknown) c is other; from c, b is other: a mark never returns.
        {"an unknown count differs from a known one", {"d", "c"}, {"d", "c", "a", "b"},
         {{"a", F::OtherCount}, {"b", F::OtherCount}}},
    };
    for (const auto& cs : cases) {
        // expand_with appends to the list it is given, so each case works on a copy. The given
        // frames keep their places at the front and the added ones follow.
        auto list = cs.given;
        const auto marks = expand_with(idx, list);
        EXPECT_EQ(list, cs.want_list) << cs.name;
        EXPECT_EQ(marks, cs.want_marks) << cs.name;
    }
    // stack_of returns a pointer into idx.stacks, hence the comparison of addresses, and nullptr
    // for a photo that is in no stack.
    EXPECT_EQ(idx.stack_of("c"), &idx.stacks[0]);
    EXPECT_EQ(idx.stack_of("lone"), nullptr);
}

TEST_F(StacksDb, TheDatabaseFactsCountBoxesPickCoversAndHonourTheUsersChoices) {
    // Three frames 400 ms apart, one body; a fourth frame a minute later.
    const auto a = photo("a", "Walks", "2024-05-01 07:30:12.1");
    const auto b = photo("b", "Walks", "2024-05-01 07:30:12.5");
    const auto cc = photo("c", "Walks", "2024-05-01 07:30:12.9");
    photo("far", "Walks", "2024-05-01 07:31:12");
    box(a, 0.9, "to_review", 0.2);
    box(a, 0.2, "to_review", 5.0);   // below the threshold: not counted, not sharp
    box(b, std::nullopt, "validated", 0.1, 0.7);  // a box without confidence counts
    box(b, 0.9, "rejected", 9.0);    // rejected boxes never count
    box(cc, 0.6, "to_review", 0.3);
    // The gap applies between neighbouring frames, not to the whole run: a to b and b to c are 400
    // ms each, so all three join although the run spans 800 ms. The frame "far" comes 59.1 s after
    // c and stays out. A time stack's key is made of its first member and the animal count the
    // members share, here "t:a:1".
    const auto idx = compute(c, 500, 0.5f);
    ASSERT_TRUE(idx) << idx.error().to_string();
    EXPECT_EQ(keys_of(*idx), (std::vector<std::string>{"t:a:1=a,b,c"}));
    // Sharpness: focus (advanced first) plus a thousandth of the confidence.
    EXPECT_EQ(idx->stacks[0].cover, "b");
    EXPECT_EQ(idx->stacks[0].span_ms, 800);
    EXPECT_EQ(idx->stacks[0].times_subsec, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(idx->animal_count_of.at("a"), 1u);
    EXPECT_EQ(idx->animal_count_of.at("b"), 1u);
    // A photo without any detection row has an entry with 0 here, which is not the same as an
    // absent entry.
    EXPECT_EQ(idx->animal_count_of.at("far"), 0u);
    EXPECT_EQ(idx->catalog_of.size(), 4u);
    EXPECT_EQ(idx->catalog_of.at("far"), "Walks");

    // The chosen cover c beats b, which is sharper. Excluding a leaves b as the first member, so
    // the key changes from "t:a:1" to "t:b:1".
    exec("INSERT INTO stack_covers (lr_id) VALUES ('c')");
    exec("INSERT INTO stack_exclusions (lr_id) VALUES ('a')");
    const auto again = compute(c, 500, 0.5f);
    ASSERT_TRUE(again);
    EXPECT_EQ(keys_of(*again), (std::vector<std::string>{"t:b:1=b,c"}));
    EXPECT_EQ(again->stacks[0].cover, "c");
    // The threshold decides which boxes count: at 0.1 the second box of a
    // counts, and a leaves the run of one-animal frames.
    exec("DELETE FROM stack_exclusions");
    const auto low = compute(c, 500, 0.1f);
    ASSERT_TRUE(low);
    EXPECT_EQ(keys_of(*low), (std::vector<std::string>{"t:b:1=b,c"}));
    EXPECT_EQ(low->animal_count_of.at("a"), 2u);
}

TEST_F(StacksDb, CatalogFactsOverrideTheDatabaseAndBuildNativeStacks) {
    const auto cat = tmp / "Birds.lrcat";
    using quillo_test::stacks::CatalogPhoto;
    // The fields of a row are the photo's id, capture time, folder stack, position in it, camera
    // model, serial and file name. G1 was taken before G2 but stands at position 2, so the
    // expected order G2, G1 shows that position wins over time.
    ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(
        cat, {
                 {"G1", "2024-05-01T07:30:12.50", "S-A", "2", "Z 9", " 111 ", "DSC_2.NEF"},
                 {"G2", "2024-05-01T07:30:13", "S-A", "1", "Z 9", "111", "DSC_1.NEF"},
                 {"G3", "2024-05-01T07:30:13.2", std::nullopt, std::nullopt, "Z 9", "111", "DSC_3.NEF"},
                 {"G4", "2024-05-01T07:30:13.6", std::nullopt, std::nullopt, "  ", "  ", ""},
                 {"G5", "garbage", "S-B", "x", "Z 9", "111", "DSC_5.NEF"},
             }));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')", db::params(cat.string()));
    // An unused catalog that does not exist is never opened.
    exec("INSERT INTO catalogs (name, path) VALUES ('Empty', '/nonexistent/x.lrcat')");
    // The database says otherwise about times and cameras.
    photo("G1", "Birds", "2020-01-01 00:00:00", "Other", "999");
    photo("G2", "Birds", "2020-01-01 00:00:00", "Other", "999");
    photo("G3", "Birds", "2020-01-01 00:00:00", "Other", "999");
    // The catalog's blank model and serial keep the database's (Z 9 and 111).
    photo("G4", "Birds", "2020-01-01 00:00:00", "Z 9", "111", "/x/DSC_4.NEF");
    // The catalog time of G5 cannot be parsed, and the database time given here is 400 ms after G4
    // on the same body. The gap alone would therefore let G5 into the time run; its folder stack
    // S-B is what keeps it out.
    photo("G5", "Birds", "2024-05-01 07:30:14", "Z 9", "111");
    const auto idx = compute(c, 500, 0.5f);
    ASSERT_TRUE(idx) << idx.error().to_string();
    // The native stack in position order; G5 alone in its native stack
    // gives no stack and never joins the time run.
    EXPECT_EQ(keys_of(*idx), (std::vector<std::string>{"n:S-A=G2,G1", "t:G3:0=G3,G4"}));
    EXPECT_TRUE(idx->stacks[0].native);
    // times_ms runs parallel to members, so index 1 is G1. Its value is the catalog's time and not
    // the 2020 one from the database, and "12.50" and "12.5" parse to the same millisecond.
    EXPECT_EQ(idx->stacks[0].times_ms[1], bursts::parse_capture_ms("2024-05-01T07:30:12.5"));
}

// A global id on two catalog rows: each query's last row for it stands, the
// photo query's replacing the whole entry.
TEST_F(StacksDb, APhotoOnTwoCatalogRowsTakesTheLastRowOfEachQuery) {
    const auto cat = tmp / "Twice.lrcat";
    ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(
        cat, {
                 {"G1", "2024-05-01T07:30:12", "S-A", "1", "Z 9", "111", "DSC_1.NEF"},
                 {"G2", "2024-05-01T07:30:12.2", "S-A", "2", "Z 9", "111", "DSC_2.NEF"},
                 {"G9", "2024-05-01T07:30:20.3", std::nullopt, std::nullopt, "Z 8", "222", "DSC_9.NEF"},
                 {"G1", "2024-05-01T07:30:20", std::nullopt, std::nullopt, "Z 8", "222", "DSC_0.NEF"},
             }));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Twice', ?, 'lightroom')", db::params(cat.string()));
    // The database gives all three photos the same time and body, so a result that separates G2
    // from the others has to come from the catalog file.
    for (const auto& id : {"G1", "G2", "G9"}) photo(id, "Twice", "2020-01-01 00:00:00", "Other", "999");
    const auto idx = compute(c, 500, 0.5f);
    ASSERT_TRUE(idx) << idx.error().to_string();
    // G1 left folder stack S-A with its last row, which gives it G9's body
    // and a time 300 ms before G9; S-A keeps G2 alone and is no stack.
    EXPECT_EQ(keys_of(*idx), (std::vector<std::string>{"t:G1:0=G1,G9"}));
    EXPECT_EQ(idx->stacks[0].times_ms[0], bursts::parse_capture_ms("2024-05-01T07:30:20"));
}

TEST_F(StacksDb, FingerprintCarriesFileTimesInMillisecondsAndZeroForMissingFiles) {
    const auto cat = tmp / "A.lrcat";
    ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(cat, {{"G1"}}));
    // The write-ahead log beside a catalog has its own time in the fingerprint. Any content will
    // do, as the test needs just a file with a modification time.
    std::ofstream(cat.string() + "-wal") << "x";
    // A has a real file and B has no kind and a path that does not exist; both belong in the
    // fingerprint. F is left out for its kind and N for its empty path.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('A', ?, 'lightroom'), ('B', '/gone/B.lrcat', NULL), "
         "('F', '/p', 'folder'), ('N', '', 'lightroom')",
         db::params(cat.string()));
    auto ms_of = [](const fs::path& p) {
        // GNU stat prints the modification time in seconds with three decimals, so dropping the
        // point gives milliseconds: "12.345" becomes 12345. If stat fails, the text is empty and
        // stoll throws, which fails the test.
        auto out = quillo_test::command_output({"stat", "-c", "%.3Y", p.string()});
        std::string t = out ? *out : "";
        std::erase(t, '.');
        std::erase(t, '\n');
        return std::stoll(t);
    };
    const auto [cats, fp] = lrcat_fingerprint(c);
    ASSERT_EQ(cats.size(), 2u);
    std::set<std::string> names{cats[0].name, cats[1].name};
    EXPECT_EQ(names, (std::set<std::string>{"A", "B"}));
    const auto a_part = fmt::format("{}:{}:{};", cat.string(), ms_of(cat), ms_of(cat.string() + "-wal"));
    EXPECT_NE(fp.find(a_part), std::string::npos) << fp;
    EXPECT_NE(fp.find("/gone/B.lrcat:0:0;"), std::string::npos) << fp;
    // Both parts were found above, so a total length equal to their sum proves that nothing else
    // is in the fingerprint, without fixing which of the two comes first.
    EXPECT_EQ(fp.size(), a_part.size() + std::string("/gone/B.lrcat:0:0;").size());
}

// A generated catalog of 100,000 photos: its native stacks are the ones the
// sqlite3 tool groups from the same file, and reading leaves the folder as
// it was.
TEST_F(StacksDb, NativeStacksOfALargeCatalogMatchTheSqliteTool) {
    namespace lf = quillo_test::lrcat;
    QUILLO_NEED_FIXTURES(lf::missing_lrcat_tools());
    // Sanitizer builds run far slower, so they get a smaller catalog. The number of folder stacks
    // asked for below scales with it: 5,000 or 1,000.
    const int photos = quillo_test::kSanitized ? 20'000 : 100'000;
    const auto dir = tmp / "lr";
    const auto cat = lf::make_catalog(dir, {"--photos", std::to_string(photos), "--folder-stacks",
                                            std::to_string(photos / 20), "--no-previews", "--keywords", "10",
                                            "--keyword-links", "10"});
    ASSERT_TRUE(cat);
    // The state is recorded before anything reads the catalog, so that the last check also notices
    // side files left behind by a reader.
    const auto before = lf::folder_state(dir);
    const auto gids = lf::cli_rows(*cat, "SELECT id_global AS g FROM Adobe_images");
    ASSERT_TRUE(gids.is_array());
    {
        // Rows go in through an appender because single inserts would be slow at this size. It is
        // closed before compute runs, so that buffered rows are in the table by then.
        auto app = db::Appender::create(c, "images");
        ASSERT_TRUE(app);
        ASSERT_TRUE(app->add_column("lr_id"));
        ASSERT_TRUE(app->add_column("catalog"));
        for (const auto& g : gids) ASSERT_TRUE(app->append_row(g["g"].get<std::string>(), "Cat"));
        ASSERT_TRUE(app->close());
    }
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', ?, 'lightroom')", db::params(cat->string()));
    const auto idx = compute(c, 500, 0.5f);
    ASSERT_TRUE(idx) << idx.error().to_string();
    std::set<std::string> ours;
    // Dropping the two characters "n:" leaves the folder stack's global id, the same form the
    // query below builds. Members keep their order in the text, so the order within a stack is
    // compared as well.
    for (const auto& s : idx->stacks)
        if (s.native) ours.insert(s.key.substr(2) + "=" + fmt::format("{}", fmt::join(s.members, ",")));
    // The inner query sorts by position, with a missing position as 0, then by file name and
    // global id to settle ties. HAVING drops stacks of a single photo, which compute does not
    // report either.
    const auto want = lf::cli_rows(
        *cat,
        "SELECT sid || '=' || group_concat(gid, ',') AS s FROM ("
        " SELECT s.id_global AS sid, i.id_global AS gid FROM AgLibraryFolderStackImage si"
        " JOIN Adobe_images i ON i.id_local = si.image JOIN AgLibraryFolderStack s ON s.id_local = si.stack"
        " LEFT JOIN AgLibraryFile f ON f.id_local = i.rootFile"
        " ORDER BY sid, CAST(COALESCE(si.position, 0) AS INTEGER), f.idx_filename, gid)"
        " GROUP BY sid HAVING count(*) >= 2");
    ASSERT_TRUE(want.is_array());
    std::set<std::string> theirs;
    for (const auto& r : want) theirs.insert(r["s"].get<std::string>());
    // Two empty sets would also be equal, so at least half of the requested stacks must have come
    // back: more than 2,500 of 5,000 in the full run.
    EXPECT_GT(theirs.size(), static_cast<std::size_t>(photos / 40));
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(idx->catalog_of.size(), gids.size());
    EXPECT_EQ(lf::folder_state(dir), before);
}
