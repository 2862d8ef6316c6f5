/*
 * Covers the life of detection boxes: insertion, replacement on a new analysis, species
 * candidates, geographic verdicts, crop quality and breeds. Most tests add boxes with Mem::box,
 * call one store function and compare columns as text through Mem::cols. The recurring rule is
 * that automatic writes must not overwrite what a user or a newer result has put in a box.
 * Bystander boxes, often on the second photo, show that a write touches no other rows.
 */
#include "core/store/detections.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using quillo_core::db::params;

namespace {

// A migrated in-memory database with one photo (id 1) and its boxes.
struct Mem : quillo_test::CoreTablesDb {
    // Two photos exist from the start, so tests can place a box on photo 2 and check that work on
    // photo 1 leaves it alone.
    Mem() {
        EXPECT_TRUE(c.exec("INSERT INTO images (id, lr_id) VALUES (1, 'p1'), (2, 'p2')"));
    }
    // Adds a box of photo `image` with the given column values (SQL text).
    std::int64_t box(std::string_view assignments, std::int64_t image = 1) {
        // The box starts undecided and with NULL candidates, the state the guarded writes treat as
        // unclassified. The caller's assignments follow as a second statement, so they can
        // override both of these.
        auto id = c.query_i64(fmt::format("INSERT INTO detections (image_id, state, candidates) VALUES (?, "
                                          "'to_review', NULL) RETURNING id"),
                              params(image));
        EXPECT_TRUE(id && *id);
        if (!assignments.empty()) {
            EXPECT_TRUE(c.execute(fmt::format("UPDATE detections SET {} WHERE id = ?", assignments), params(**id)));
        }
        return **id;
    }
    // Text of the columns of box `id`, "NULL" for a NULL; "gone" without a row.
    std::string cols(std::string_view columns, std::int64_t id) {
        // DuckDB's COLUMNS(*) applies the cast to each column of the inner query. The argument can
        // therefore be any list of expressions, such as round() or COALESCE(), without the outer
        // query knowing their number.
        auto r = c.query_row(
            fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (SELECT {} FROM detections WHERE id = ?)", columns),
            params(id));
        EXPECT_TRUE(r) << r.error().to_string();
        if (!r || !*r) return "gone";
        std::string out;
        for (std::size_t i = 0; i < (*r)->size(); ++i) {
            out += i ? "|" : "";
            out += (*r)->opt_str(i).value_or("NULL");
        }
        return out;
    }
};

TEST(Detections, FreshBoxesAreInsertedUndecided) {
    Mem m;
    const std::vector<store::NewDetection> boxes = {
        {.bbox_x = 0.1, .bbox_y = 0.2, .bbox_w = 0.3, .bbox_h = 0.4, .animal_class = "bird",
         .focus_label = "sharp", .rtdetr_confidence = 0.9, .aesthetics_score = 0.5, .focus_score = 0.25},
        {.bbox_x = 0.5, .bbox_y = 0.5, .bbox_w = 0.1, .bbox_h = 0.1, .animal_class = "it's",
         .focus_label = "unknown", .rtdetr_confidence = 0.6},
    };
    // An empty list succeeds and writes nothing; a photo without finds is no error.
    ASSERT_TRUE(store::insert_detections(m.c, 1, 42, {}));
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM detections"), 0);
    auto r = store::insert_detections(m.c, 1, 42, boxes);
    ASSERT_TRUE(r) << r.error().to_string();
    auto rows = m.c.query("SELECT id FROM detections ORDER BY id");
    auto all = rows->rows();
    ASSERT_EQ(all->size(), 2u);
    // Fractions such as 0.1 have no exact binary form, so the values are rounded to three places
    // before they are compared as text.
    const char* kCols = "image_id, session_id, round(bbox_x, 3), round(bbox_y, 3), round(bbox_w, 3), "
                        "round(bbox_h, 3), animal_class, state, candidates, focus_label, round(rtdetr_confidence, 3), "
                        "round(aesthetics_score, 3), round(focus_score, 3)";
    // Reading by ascending id gives the boxes in the order they were passed. A box without naming
    // gets "[]" as candidates and not NULL, and scores left unset stay NULL.
    EXPECT_EQ(m.cols(kCols, (*all)[0].i64(0)), "1|42|0.1|0.2|0.3|0.4|bird|to_review|[]|sharp|0.9|0.5|0.25");
    EXPECT_EQ(m.cols(kCols, (*all)[1].i64(0)), "1|42|0.5|0.5|0.1|0.1|it's|to_review|[]|unknown|0.6|NULL|NULL");
}

TEST(Detections, NamedBoxesAreInsertedWithTheirNamingAndDrawnIds) {
    Mem m;
    // A naming with candidates and a breed, against one that was held back and carries just its
    // gate and an attempt count. Fields left out of either must arrive as NULL, except the
    // candidates, which become "[]".
    const store::BoxNaming named{.candidates = "[{\"label\":\"x\"}]", .insect_gated = false, .low_quality = false,
                                 .crop_long_px = 160, .crop_sharpness = 0.5, .breed = "wolf", .breed_prob = 0.75,
                                 .breed_alts = "[]", .iucn_rarity_score = 0.1};
    const store::BoxNaming gated{.insect_gated = true, .bioclip_attempts = 1};
    auto fresh = [](std::optional<store::BoxNaming> n) {
        return store::NewDetection{.animal_class = "bird", .focus_label = "sharp", .naming = std::move(n)};
    };
    const char* kCols = "candidates, insect_gated, low_quality_gated, low_quality, crop_long_px, crop_sharpness, "
                        "bioclip_attempts, breed, breed_prob, breed_alts, round(iucn_rarity_score, 3)";
    const struct {
        const char* name;
        bool drawn_ids;
    } cases[] = {{"ids drawn beforehand", true}, {"ids from the sequence", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one database, so the boxes of the first must go before the second
        // counts its rows.
        ASSERT_TRUE(m.c.exec("DELETE FROM detections"));
        const std::vector<store::NewDetection> boxes = {fresh(named), fresh(gated), fresh(std::nullopt)};
        std::vector<std::int64_t> ids;
        // Ids can be drawn before the insert, for a caller that needs them earlier. When the list
        // stays empty, the insert numbers the boxes itself.
        if (c.drawn_ids) {
            auto drawn = store::next_detection_ids(m.c, boxes.size());
            ASSERT_TRUE(drawn) << drawn.error().to_string();
            ids = *drawn;
            EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), boxes.size());
        }
        auto r = store::insert_detections(m.c, 1, 42, boxes, ids);
        ASSERT_TRUE(r) << r.error().to_string();
        auto rows = m.c.query("SELECT id FROM detections ORDER BY id");
        auto all = *rows->rows();
        ASSERT_EQ(all.size(), 3u);
        if (c.drawn_ids) {
            // The rows are sorted by id, so this holds only if the drawn ids ascend and box i
            // really received ids[i].
            for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(all[i].i64(0), ids[i]);
        }
        // low_quality and low_quality_gated are separate columns: setting the first to false
        // leaves the second NULL.
        EXPECT_EQ(m.cols(kCols, all[0].i64(0)), "[{\"label\":\"x\"}]|false|NULL|false|160|0.5|NULL|wolf|0.75|[]|0.1");
        EXPECT_EQ(m.cols(kCols, all[1].i64(0)), "[]|true|NULL|NULL|NULL|NULL|1|NULL|NULL|NULL|NULL");
        EXPECT_EQ(m.cols(kCols, all[2].i64(0)), "[]|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
    }
    // Ids that do not match the boxes are refused before anything is written.
    EXPECT_FALSE(store::insert_detections(m.c, 1, 42, std::vector<store::NewDetection>{fresh(named)},
                                          std::vector<std::int64_t>{1, 2}));
}

TEST(Detections, OnlyReplaceableBoxesAreRemoved) {
    // Boxes a new analysis may throw away are those without any sign of a user's hand. A species
    // of blanks counts as no species, and one such sign is enough to keep a box even while its
    // state is undecided.
    struct Case {
        const char* name;
        const char* assignments;
        bool removed;
    } cases[] = {
        {"undecided", "", true},
        {"blank validated species", "validated_species = '  '", true},
        {"decided", "state = 'validated'", false},
        {"drawn by hand", "manual = TRUE", false},
        {"named by hand", "validated_species = 'Pica pica'", false},
        {"breed chosen by hand", "breed_manual = TRUE", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Mem m;
        const auto id = m.box(tc.assignments);
        const auto other_photo = m.box("", 2);
        ASSERT_TRUE(store::delete_replaceable_detections(m.c, 1));
        // cols gives "gone" when the row no longer exists, so the same helper serves as an
        // existence check.
        EXPECT_EQ(m.cols("id", id) == "gone", tc.removed);
        EXPECT_NE(m.cols("id", other_photo), "gone");
    }
}

TEST(Detections, DecidedBoxesFollowTheFrame) {
    struct Case {
        const char* name;
        const char* assignments;
        bool decided;
    } cases[] = {
        {"undecided", "", false},
        {"validated", "state = 'validated'", true},
        {"overridden", "state = 'overridden'", true},
        {"rejected", "state = 'rejected'", true},
        {"drawn by hand, undecided", "manual = TRUE", true},
        {"not drawn by hand", "manual = FALSE", false},
    };
    // All cases share one database here, because a single call has to pick the right boxes out of
    // a mixed photo. The names from the table appear in no trace; a failure shows as differing id
    // lists.
    Mem m;
    std::vector<std::int64_t> want;
    for (const auto& tc : cases) {
        const auto id = m.box(tc.assignments);
        if (tc.decided) want.push_back(id);
    }
    m.box("state = 'validated'", 2);  // another photo's box
    // A NULL side is read as 0.0. The other values are sums of powers of two, so they come back
    // exactly and can be compared without rounding.
    const auto rect = m.box("state = 'validated', bbox_x = 0.25, bbox_y = 0.5, bbox_w = NULL, bbox_h = 0.125");
    want.push_back(rect);

    auto got = store::decided_boxes(m.c, "p1");
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::int64_t> ids;
    for (const auto& b : *got) ids.push_back(b.id);
    // The order of the result is not part of the test. Ids were collected in insertion order,
    // which is ascending, so sorting makes the two lists comparable.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want);
    auto placed = std::find_if(got->begin(), got->end(), [&](const store::StoredBox& b) { return b.id == rect; });
    ASSERT_NE(placed, got->end());
    EXPECT_EQ(std::vector({placed->x, placed->y, placed->w, placed->h}), std::vector({0.25, 0.5, 0.0, 0.125}));
    // The photo's id is matched as a plain value, so this text finds no photo and gives an empty
    // list.
    EXPECT_TRUE(store::decided_boxes(m.c, "p1' OR '1'='1")->empty());

    // Whether a photo has any box, decided or not.
    EXPECT_TRUE(*store::has_detections(m.c, 1));
    // Photo 3 does not exist, and the answer is false without an error.
    EXPECT_FALSE(*store::has_detections(m.c, 3));
}

TEST(Detections, GeoVerdictWritesKeepTheirGuards) {
    // Box 'a' is written; box 'b' (same photo) and 'c' (another photo) show
    // which other rows move.
    struct Case {
        const char* name;
        const char* stored;  // candidates_geo of every box before the write, SQL
        // Each write receives the id of box a and returns the number of rows it changed. The
        // clearing calls ignore the id, as they select by pattern or by photo.
        std::function<Result<std::int64_t>(db::Connection&, std::int64_t)> write;
        std::int64_t changed;
        const char* want_a;
        const char* want_b;
        const char* want_c;
    } cases[] = {
        {"set replaces whatever is there", "'old'",
         [](db::Connection& c, std::int64_t a) { return store::set_geo_verdict(c, a, "it's"); }, 1, "it's", "old",
         "old"},
        {"set if unset leaves a stored verdict", "'old'",
         [](db::Connection& c, std::int64_t a) { return store::set_geo_verdict_if_unset(c, a, "new"); }, 0, "old",
         "old", "old"},
        {"set if unset fills an empty one", "NULL",
         [](db::Connection& c, std::int64_t a) { return store::set_geo_verdict_if_unset(c, a, "new"); }, 1, "new",
         "NULL", "NULL"},
        {"a verdict of the box's candidates lands", "NULL",
         [](db::Connection& c, std::int64_t a) { return store::set_geo_verdict_for_candidates(c, a, "v", "[1]"); },
         1, "v", "NULL", "NULL"},
        {"a verdict of older candidates does not", "NULL",
         [](db::Connection& c, std::int64_t a) { return store::set_geo_verdict_for_candidates(c, a, "v", "[0]"); },
         0, "NULL", "NULL", "NULL"},
        {"cleared by mark", "'{\"context\":{}}'",
         [](db::Connection& c, std::int64_t) { return store::clear_geo_verdicts_like(c, "%\"context\":{%"); }, 3,
         "NULL", "NULL", "NULL"},
        {"a mark is a pattern, not SQL", "'{\"context\":{}}'",
         [](db::Connection& c, std::int64_t) { return store::clear_geo_verdicts_like(c, "x' OR '1'='1"); }, 0,
         "{\"context\":{}}", "{\"context\":{}}", "{\"context\":{}}"},
        {"cleared for one photo", "'old'",
         [](db::Connection& c, std::int64_t) { return store::clear_geo_verdicts_of_photo(c, "p1"); }, 2, "NULL",
         "NULL", "old"},
    };
    Mem m;
    // The candidates stay fixed through all cases: "[1]" for a, "[2]" for b and NULL for c. That
    // is why a verdict computed from "[1]" lands on a, while one computed from "[0]" changes
    // nothing.
    const auto a = m.box("candidates = '[1]'"), b = m.box("candidates = '[2]'"), c = m.box("", 2);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every box is reset to the same stored verdict before each write, so neither the previous
        // case nor the starting value can explain a difference between a, b and c.
        ASSERT_TRUE(m.c.exec(fmt::format("UPDATE detections SET candidates_geo = {}", tc.stored)));
        auto n = tc.write(m.c, a);
        ASSERT_TRUE(n) << n.error().to_string();
        // The count tells the reach of a call: clearing by mark hits the boxes of both photos, 3
        // in all, and clearing for photo p1 hits just a and b, 2.
        EXPECT_EQ(*n, tc.changed);
        EXPECT_EQ(m.cols("candidates_geo", a), tc.want_a);
        EXPECT_EQ(m.cols("candidates_geo", b), tc.want_b);
        EXPECT_EQ(m.cols("candidates_geo", c), tc.want_c);
    }
}

// A slice of verdicts in one statement lands as the statement for each box
// would: only on boxes whose candidates are still those it was computed
// from, with the ids of those boxes returned.
TEST(Detections, GeoVerdictsOfASlice) {
    Mem m;
    const auto a = m.box("candidates = '[1]'"), b = m.box("candidates = '[2]', candidates_geo = 'old'"),
               c = m.box("candidates = '[3]'", 2), d = m.box("");
    const std::vector<store::GeoVerdictWrite> rows = {
        {a, "it's", "[1]"},  // lands
        {b, "new", "[0]"},   // candidates changed since: stays 'old'
        {c, "[]", "[3]"},    // lands
        {d, "v", "[1]"},     // no candidates at all: stays NULL
        {424242, "v", "[1]"},  // no such box
    };
    auto stored = store::set_geo_verdicts_for_candidates(m.c, rows);
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The ids are sorted first, as their order in the result is not relied upon.
    std::sort(stored->begin(), stored->end());
    EXPECT_EQ(*stored, (std::vector<std::int64_t>{a, c}));
    EXPECT_EQ(m.cols("candidates_geo", a), "it's");
    EXPECT_EQ(m.cols("candidates_geo", b), "old");
    EXPECT_EQ(m.cols("candidates_geo", c), "[]");
    EXPECT_EQ(m.cols("candidates_geo", d), "NULL");
    EXPECT_TRUE(store::set_geo_verdicts_for_candidates(m.c, {})->empty());

    // More boxes than one statement takes, every one landing.
    std::vector<std::int64_t> many;
    std::vector<std::string> texts;
    // Each box gets a verdict equal to its own candidates, for instance "[7]" for both. A verdict
    // that landed on the wrong box would then lower the count of equal pairs below.
    for (int k = 0; k < 1100; ++k) {
        many.push_back(m.box(fmt::format("candidates = '[{}]'", k)));
        texts.push_back(fmt::format("[{}]", k));
    }
    std::vector<store::GeoVerdictWrite> slice;
    for (std::size_t k = 0; k < many.size(); ++k) slice.push_back({many[k], texts[k], texts[k]});
    auto all = store::set_geo_verdicts_for_candidates(m.c, slice);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(all->size(), many.size());
    EXPECT_EQ(m.cols("candidates_geo", many.back()), "[1099]");
    // The four earlier boxes do not add to the 1100: a, b and c hold verdicts that differ from
    // their candidates, and d has NULL in both columns, which never compares as equal.
    auto n = m.c.query_i64("SELECT count(*) FROM detections WHERE candidates_geo = candidates");
    EXPECT_EQ(n->value_or(0), 1100);

    // The same box twice is refused before anything is written.
    const std::vector<store::GeoVerdictWrite> twice = {{a, "x", "[1]"}, {a, "y", "[1]"}};
    EXPECT_FALSE(store::set_geo_verdicts_for_candidates(m.c, twice));
    EXPECT_EQ(m.cols("candidates_geo", a), "it's");
}

TEST(Detections, GeoVerdictsAndBoxMoves) {
    Mem m;
    const auto a = m.box("candidates_geo = '[1]'");
    const auto b = m.box("candidates_geo = '[2]'", 2);
    // This call takes the numeric image id, unlike clear_geo_verdicts_of_photo above, which takes
    // the photo's lr_id.
    ASSERT_TRUE(store::clear_geo_verdicts(m.c, 1));
    EXPECT_EQ(m.cols("candidates_geo", a), "NULL");
    EXPECT_EQ(m.cols("candidates_geo", b), "[2]");
    // The coordinates are negative powers of two, exact in single precision, so their text can be
    // compared without rounding. The last argument sets out_of_frame.
    ASSERT_TRUE(store::move_detection_box(m.c, a, 0.25f, 0.5f, 0.125f, 0.0625f, true));
    EXPECT_EQ(m.cols("bbox_x, bbox_y, bbox_w, bbox_h, out_of_frame", a), "0.25|0.5|0.125|0.0625|true");
}

// The classification's writes leave a box that someone named meanwhile.
TEST(Detections, ClassificationWritesAreGuardedByUnclassified) {
    Mem m;
    const auto open = m.box("insect_gated = TRUE, candidates_geo = '[9]'");
    // Empty text counts as unclassified just like NULL, so this box accepts the write too.
    const auto empty_text = m.box("candidates = ''");
    const auto named = m.box("candidates = '[{\"label\":\"x\"}]'");
    const std::vector<store::CandidateWrite> writes = {
        {named, "[\"n\"]"}, {open, "[\"o\"]"}, {empty_text, "[\"e\"]"}};
    auto stored = store::store_candidates_if_unclassified(m.c, writes);
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The result holds positions in the list of writes, not box ids. Position 0 is the box that
    // was already named and is refused; positions 1 and 2 were stored.
    EXPECT_EQ(*stored, (std::vector<std::size_t>{1, 2}));
    // New candidates make the old verdict and the gate meaningless, so the same write clears "[9]"
    // and lowers insect_gated.
    EXPECT_EQ(m.cols("candidates, candidates_geo, insect_gated", open), "[\"o\"]|NULL|false");
    EXPECT_EQ(m.cols("candidates", named), "[{\"label\":\"x\"}]");

    struct Gate {
        store::BoxGate gate;
        const char* column;
    } gates[] = {{store::BoxGate::insect, "insect_gated"},
                 {store::BoxGate::blur, "blur_gated"},
                 {store::BoxGate::low_quality, "low_quality_gated"}};
    for (const auto& g : gates) {
        SCOPED_TRACE(g.column);
        // New boxes are made for each gate, as a box held back by an earlier one no longer has
        // NULL candidates.
        const auto waiting = m.box("candidates_geo = '[1]'");
        const auto done = m.box("candidates = '[\"d\"]'");
        const std::int64_t ids[] = {waiting, done};
        ASSERT_TRUE(store::hold_back_boxes(m.c, g.gate, ids));
        // A box that is held back gets its gate raised, an empty candidate list in place of NULL,
        // and no verdict. The finished box keeps its candidates, and its gate stays unset, which
        // may be NULL or false, hence the COALESCE.
        EXPECT_EQ(m.cols(fmt::format("{}, candidates, candidates_geo", g.column), waiting), "true|[]|NULL");
        EXPECT_EQ(m.cols(fmt::format("COALESCE({}, FALSE), candidates", g.column), done), "false|[\"d\"]");
    }

    const auto rejected = m.box("");
    const auto hand = m.box("manual = TRUE");
    const auto decided = m.box("state = 'validated'");
    // All four boxes are asked for, yet one is removed. A box drawn by hand, a decided one and one
    // with candidates survive, so the caller must go by the returned ids and not by the ones it
    // passed.
    const std::int64_t ids[] = {rejected, hand, decided, named};
    const auto removed = store::delete_rejected_boxes(m.c, ids);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, (std::vector<std::int64_t>{rejected}));  // only the boxes really removed
    EXPECT_EQ(m.cols("id", rejected), "gone");
    for (auto kept : {hand, decided, named}) EXPECT_NE(m.cols("id", kept), "gone");

    // Rescaled candidates replace whatever the box held.
    const std::vector<store::CandidateWrite> rescaled = {{named, "[\"r\"]"}};
    ASSERT_TRUE(store::replace_candidates(m.c, rescaled));
    EXPECT_EQ(m.cols("candidates, candidates_geo", named), "[\"r\"]|NULL");
}

TEST(Detections, CropQualityAndBreeds) {
    Mem m;
    const auto a = m.box("");
    // This box already has a breed chosen by hand and its keywords written, the two things the
    // calls below must respect.
    const auto hand = m.box("breed = 'Beagle', breed_prob = 1.0, breed_manual = TRUE, keywords_written = TRUE");
    const std::vector<store::CropQualityWrite> crops = {{a, 640, 0.5, true}};
    ASSERT_TRUE(store::store_crop_quality(m.c, crops));
    EXPECT_EQ(m.cols("crop_long_px, crop_sharpness, low_quality", a), "640|0.5|true");

    // A guess never replaces a breed chosen by hand, only its alternatives.
    const std::vector<store::BreedGuessWrite> guesses = {{a, "Poodle", 0.75f, "[1]"}, {hand, "Pug", 0.5f, "[2]"}};
    ASSERT_TRUE(store::store_breed_guesses(m.c, guesses));
    EXPECT_EQ(m.cols("breed, breed_prob, breed_alts", a), "Poodle|0.75|[1]");
    // The guess "Pug" with 0.5 is dropped and the hand-made choice stays, but the alternatives
    // "[2]" are stored.
    EXPECT_EQ(m.cols("breed, breed_prob, breed_alts", hand), "Beagle|1.0|[2]");

    // keywords_written is raised on request and never lowered.
    EXPECT_EQ(*store::set_detection_breed(m.c, a, "Boxer", 1.0f, true, true), 1);
    EXPECT_EQ(m.cols("breed, breed_prob, breed_manual, keywords_written", a), "Boxer|1.0|true|true");
    // Passing no breed clears the name, the probability and the manual mark. The last argument is
    // false, yet keywords_written stays true, because this call can raise it but not lower it.
    EXPECT_EQ(*store::set_detection_breed(m.c, hand, std::nullopt, std::nullopt, false, false), 1);
    EXPECT_EQ(m.cols("breed, breed_prob, breed_manual, keywords_written", hand), "NULL|NULL|false|true");
    // An unknown box is no error; the count of changed rows is 0.
    EXPECT_EQ(*store::set_detection_breed(m.c, 9999, "Pug", 1.0f, true, false), 0);
}

}  // namespace
