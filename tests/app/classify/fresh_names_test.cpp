// Boxes named before their photo is stored, written with the photo in one
// transaction, must leave the database exactly as storing the photo plainly
// and then classifying its stored boxes leaves it.
#include <gtest/gtest.h>

#include "app/analysis/persist.h"
#include "app/classify/classify_image.h"
#include "core/db/gate.h"
#include "core/quality/aesthetics.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_core::inference::Detection;
using quillo_test::PhotoFixture;

// x1 and x2 are the left and right edges as fractions of the frame. On the 300 pixel wide frame
// the stripes change at 100 and 200, so 0.38 to 0.61 is pixels 114 to 183, inside the green one.
// All boxes have the same height, so x and width are enough to tell them apart and to sort them.
Detection box(float x1, float x2, float confidence) {
    return Detection{.className = "mammal", .classIndex = 4, .confidence = confidence,
                     .x1 = x1, .y1 = 0.1f, .x2 = x2, .y2 = 0.9f};
}

// Red (the fox), green (the wolf, a dog label: breeds run), blue (rejected by
// the engine: removed), and a red box below the detector threshold (never
// selected).
const std::vector<Detection> kBoxes = {box(0.05f, 0.28f, 0.9f), box(0.38f, 0.61f, 0.8f), box(0.72f, 0.95f, 0.9f),
                                       box(0.06f, 0.20f, 0.1f)};

struct Photos : PhotoFixture {
    using PhotoFixture::PhotoFixture;

    // The scores the road gives every box before it is stored.
    BoxScoreList scores(const std::vector<Detection>& boxes) const {
        BoxScoreList out;
        // score_detection takes a corner and a size, so the edges are turned into width and
        // height: 0.05 to 0.28 gives 0.23. The list has to stay in the order of the boxes, since
        // it is passed beside them to the store.
        for (const auto& d : boxes)
            out.emplace_back(quillo_core::aesthetics::score_detection(frame, quillo_test::kPhotoW,
                                                                      quillo_test::kPhotoH, d.x1, d.y1, d.x2 - d.x1,
                                                                      d.y2 - d.y1, d.confidence));
        return out;
    }

    // Stored plainly, then the stored-box pass.
    void store_then_classify(const std::string& lr_id, const std::string& catalog,
                             const std::vector<Detection>& boxes) {
        {
            auto w = state.writer->lock();
            auto tx = quillo_core::db::Transaction::begin(*w);
            ASSERT_TRUE(tx);
            auto r = persist_new_photo(*w, *state.journal_writes,
                                       NewPhoto{.session_id = 1, .catalog = catalog, .lr_id = lr_id}, boxes,
                                       scores(boxes));
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_TRUE(tx->commit());
        }
        classify(lr_id);
    }
    // Named first, then stored with the names in one transaction; whether
    // the photo emptied an independent file.
    bool name_then_store(const std::string& lr_id, const std::string& catalog, const std::vector<Detection>& boxes) {
        auto names = identify_fresh_boxes(state, lr_id, frame, quillo_test::kPhotoW, quillo_test::kPhotoH, boxes);
        EXPECT_TRUE(names);
        if (!names) return false;
        // Each box keeps a slot, named or not: four boxes give four namings, the one under the
        // threshold included, so a naming can be matched to its box by position.
        EXPECT_EQ(names->namings.size(), boxes.size());
        auto w = state.writer->lock();
        auto tx = quillo_core::db::Transaction::begin(*w);
        EXPECT_TRUE(tx);
        auto stored = persist_new_photo(*w, *state.journal_writes,
                                        NewPhoto{.session_id = 1, .catalog = catalog, .lr_id = lr_id}, boxes,
                                        scores(boxes),
                                        names->namings);
        EXPECT_TRUE(stored) << stored.error().to_string();
        // This needs the ids the store has just handed out, so it follows persist_new_photo. It
        // comes before the commit so that photo and names land together or not at all.
        auto emptied = write_fresh_names(*w, catalog, lr_id, *names, stored->box_ids);
        EXPECT_TRUE(emptied) << emptied.error().to_string();
        EXPECT_TRUE(tx->commit());
        return emptied && *emptied;
    }
    // Every column of the photo's boxes but their ids and creation times,
    // then their embeddings, in box order.
    std::vector<std::string> boxes_of(const std::string& lr_id) {
        std::vector<std::string> out;
        // EXCLUDE keeps every column it does not list, so one added to detections later is
        // compared without a change here. Embeddings are reduced to an md5 and tied to their box
        // by bbox_x and bbox_w, as the ids differ between photos. Both halves are sorted by place,
        // so equal photos give equal lists.
        for (const auto& r : rows(fmt::format(
                 "SELECT to_json(d)::VARCHAR FROM (SELECT * EXCLUDE (id, image_id, created_at) FROM detections "
                 "WHERE image_id = (SELECT id FROM images WHERE lr_id = '{0}') ORDER BY bbox_x, bbox_w) d "
                 "UNION ALL SELECT * FROM (SELECT to_json(e)::VARCHAR FROM (SELECT d.bbox_x, d.bbox_w, "
                 "x.model, x.dim, md5(hex(x.embedding)) AS embedding FROM detection_embeddings x JOIN detections d ON d.id = "
                 "x.detection_id WHERE d.image_id = (SELECT id FROM images WHERE lr_id = '{0}') "
                 "ORDER BY d.bbox_x, d.bbox_w) e)",
                 lr_id)))
            out.push_back(r.str(0));
        return out;
    }
};

TEST(FreshNames, StoredWithThePhotoAsTheStoredBoxPassWouldLeaveThem) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        // Each photo has one red box over the threshold, so two photos give 2. The weaker red box
        // adds none, and with the low-quality gate on no box is named the fox.
        std::int64_t foxes;  // boxes named the fox, over both photos
    } cases[] = {
        {"defaults", {}, 2},
        {"stacks off: no embeddings", {{"stacks_enabled", "0"}}, 2},
        // The flat stripes make every crop a low-quality one.
        {"low-quality gate on", {{"low_quality_gate_enabled", "1"}}, 0},
        {"photo vote on", {{std::string(kPhotoVoteSetting), "1"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case: settings do not carry over, and the count at the end, which
        // has no photo filter, sees just these two photos.
        Photos s;
        for (const auto& [key, value] : c.settings) s.setting(key, value);
        s.store_then_classify("plain", "cat", kBoxes);
        EXPECT_FALSE(s.name_then_store("named", "cat", kBoxes));
        const auto plain = s.boxes_of("plain");
        // Guards against two empty lists passing as equal. The red, the green and the weak red box
        // stay, which makes 3 even with no embeddings.
        EXPECT_GE(plain.size(), 3u);
        EXPECT_EQ(s.boxes_of("named"), plain);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates LIKE '%Vulpes%'"), c.foxes);
    }
}

// The photos a commit group writes together go in one statement per table:
// the rows must be those that storing them one by one leaves. The set has
// named photos, one with a refused zone over a box, one of the independent
// files that loses every box, and one stored without names.
TEST(FreshNames, PhotosStoredTogetherLeaveTheRowsOfOneByOne) {
    for (const bool vote : {false, true}) {
        SCOPED_TRACE(vote ? "photo vote on" : "photo vote off");
        Photos s;
        if (vote) s.setting(std::string(kPhotoVoteSetting), "1");
        struct Shot {
            const char* name;
            const char* catalog;
            std::vector<Detection> boxes;
            bool named;
        };
        const std::vector<Detection> blue_only = {kBoxes[2]};
        // d stays last: the joint write reports on the named photos only, and the answer for d is
        // appended at the end below. c holds just the blue box, which the engine rejects, so it
        // ends with none.
        const Shot shots[] = {{"a", "cat", kBoxes, true},
                              {"b", "cat", kBoxes, true},
                              {"c", "__independent_files__", blue_only, true},
                              {"d", "cat", kBoxes, false}};
        // The zone runs from 0.37 to 0.62 and covers the green box at 0.38 to 0.61. Both worlds
        // share one database, so each copy of b needs its own refusal, in place before the photo
        // is stored.
        for (const char* world : {"one-", "many-"})
            s.exec(fmt::format("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) "
                               "VALUES ('{}b', 0.37, 0.1, 0.25, 0.8)", world));
        // Named once per shot and used in both worlds, so any difference comes from the writing.
        // Spans and pointers into this vector are taken later, so it must not grow after this
        // loop.
        std::vector<std::optional<FreshNames>> names;
        for (const auto& shot : shots) {
            if (!shot.named) {
                names.emplace_back();
                continue;
            }
            names.push_back(identify_fresh_boxes(s.state, shot.name, s.frame, quillo_test::kPhotoW,
                                                 quillo_test::kPhotoH, shot.boxes));
            ASSERT_TRUE(names.back());
        }
        std::vector<BoxScoreList> scores;
        for (const auto& shot : shots) scores.push_back(s.scores(shot.boxes));
        auto photo = [&](const std::string& lr_id, const Shot& shot) {
            return NewPhoto{.session_id = 1, .catalog = shot.catalog, .lr_id = lr_id, .lat = 1.5f, .rating = 3,
                            .thumbnail_path = "/t/" + lr_id + ".jpg"};
        };
        std::vector<std::string> one_ids, many_ids;
        for (const auto& shot : shots) {
            one_ids.push_back(std::string("one-") + shot.name);
            many_ids.push_back(std::string("many-") + shot.name);
        }
        std::vector<bool> one_emptied, many_emptied;
        {
            auto w = s.state.writer->lock();
            for (std::size_t i = 0; i < std::size(shots); ++i) {
                auto tx = quillo_core::db::Transaction::begin(*w);
                ASSERT_TRUE(tx);
                // Left empty for d, which is how the store is told that a photo has no names.
                std::span<const std::optional<quillo_core::store::BoxNaming>> namings;
                if (names[i]) namings = names[i]->namings;
                auto stored = persist_new_photo(*w, *s.state.journal_writes, photo(one_ids[i], shots[i]),
                                                shots[i].boxes, scores[i], namings);
                ASSERT_TRUE(stored) << stored.error().to_string();
                bool emptied = false;
                if (names[i]) {
                    auto e = write_fresh_names(*w, shots[i].catalog, one_ids[i], *names[i], stored->box_ids);
                    ASSERT_TRUE(e) << e.error().to_string();
                    emptied = *e;
                }
                one_emptied.push_back(emptied);
                ASSERT_TRUE(tx->commit());
            }
        }
        {
            auto w = s.state.writer->lock();
            auto tx = quillo_core::db::Transaction::begin(*w);
            ASSERT_TRUE(tx);
            // All rows are built before the writes take their addresses. Doing both in one loop
            // would let a push_back move the rows and leave earlier pointers dangling.
            std::vector<NewPhoto> rows;
            for (std::size_t i = 0; i < std::size(shots); ++i) rows.push_back(photo(many_ids[i], shots[i]));
            std::vector<NewPhotoWrite> writes;
            for (std::size_t i = 0; i < std::size(shots); ++i) {
                NewPhotoWrite one{&rows[i], &shots[i].boxes, &scores[i], {}};
                if (names[i]) one.namings = names[i]->namings;
                writes.push_back(one);
            }
            auto stored = persist_new_photos(*w, *s.state.journal_writes, writes);
            ASSERT_TRUE(stored) << stored.error().to_string();
            std::vector<FreshNamesWrite> named;
            // named has three entries, without d, so i indexes the shots, the names and the stored
            // results, but not named itself.
            for (std::size_t i = 0; i < std::size(shots); ++i)
                if (names[i]) named.push_back({shots[i].catalog, many_ids[i], &*names[i], (*stored)[i].box_ids});
            auto emptied = write_fresh_names_of(*w, named);
            ASSERT_TRUE(emptied) << emptied.error().to_string();
            many_emptied = *emptied;
            many_emptied.push_back(false);  // the unnamed photo, last
            ASSERT_TRUE(tx->commit());
        }
        EXPECT_EQ(many_emptied, one_emptied);
        // Pins the answer itself, since two worlds that are wrong in the same way would pass the
        // line above. Only c is an independent file that lost its boxes.
        EXPECT_EQ(one_emptied, (std::vector<bool>{false, false, true, false}));
        for (std::size_t i = 0; i < std::size(shots); ++i) {
            SCOPED_TRACE(shots[i].name);
            const auto one = s.boxes_of(one_ids[i]);
            EXPECT_EQ(s.boxes_of(many_ids[i]), one);
            // The photo's row, but for its id, identifier and times.
            auto image = [&](const std::string& lr_id) {
                return s.str(fmt::format("SELECT to_json(i)::VARCHAR FROM (SELECT * EXCLUDE (id, lr_id, analyzed_at, "
                                         "thumbnail_path) FROM images WHERE lr_id = '{}') i",
                                         lr_id));
            };
            EXPECT_EQ(image(many_ids[i]), image(one_ids[i]));
            auto change = [&](const std::string& lr_id) {
                // Joining text with a NULL gives NULL, and string_agg skips NULLs, so without
                // coalesce a change with no catalog or payload would drop out of the comparison.
                return s.str(fmt::format("SELECT string_agg(kind || '/' || rev || '/' || coalesce(catalog, '-') || "
                                         "'/' || coalesce(payload, '-'), ' ') FROM changes WHERE lr_id = '{}'",
                                         lr_id));
            };
            EXPECT_EQ(change(many_ids[i]), change(one_ids[i]));
        }
        // The refused zone kept the green box out in both worlds.
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                          "WHERE i.lr_id = 'many-b'"),
                  s.count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                          "WHERE i.lr_id = 'many-a'") - 1);
    }
}

// Both calls lose the same box, so the catalog alone decides the answer. The count runs between
// them and so shows that the first photo's row is gone.
TEST(FreshNames, AnIndependentFileThatLosesEveryBoxIsReported) {
    Photos s;
    const std::vector<Detection> blue_only = {kBoxes[2]};
    EXPECT_TRUE(s.name_then_store("gone", "__independent_files__", blue_only));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections"), 0);
    // In a source's catalog the photo simply has no box left.
    EXPECT_FALSE(s.name_then_store("other", "cat", blue_only));
}

TEST(FreshNames, NothingWithoutAnEngine) {
    // The inherited constructor takes load_engine, so false puts no engine in the slot, and the
    // naming returns nothing instead of a list of empty names.
    Photos without(false);
    EXPECT_FALSE(identify_fresh_boxes(without.state, "p", without.frame, quillo_test::kPhotoW, quillo_test::kPhotoH,
                                      kBoxes));
}

}  // namespace
