#include "app/analysis/persist.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/analysis/persist_frame.h"
#include "ingest_support.h"

namespace {

using namespace quillo_tauri::server;
using quillo_core::aesthetics::AestheticsScore;
using quillo_core::inference::Detection;
using quillo_test::IngestDb;

Detection box(float x1, float y1, float x2, float y2, float conf = 0.9f, const char* cls = "bird") {
    Detection d;
    d.className = cls;
    d.confidence = conf;
    d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2;
    return d;
}

struct Opts {
    std::optional<std::string> country = {};
    std::optional<std::string> code = {};
    std::optional<std::string> thumb = {};
    std::vector<std::optional<AestheticsScore>> scores = {};
};

class PersistTest : public ::testing::Test {
protected:
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state = quillo_test::open_ingest_state(tmp.path());
    IngestDb db{state};

    void persist(const std::string& lr_id, const std::vector<Detection>& boxes, Opts o = {}) {
        auto w = state.writer->lock();
        auto tx = quillo_core::db::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        auto r = persist_identify_txn_scored(*w, *state.journal_writes, 1, "src", lr_id, std::nullopt, std::nullopt,
                                             o.country, o.code, std::nullopt, std::nullopt, std::nullopt,
                                             std::string("/p/" + lr_id), std::nullopt, Gear{}, boxes, o.thumb,
                                             o.scores);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(tx->commit());
    }
    std::int64_t image_id(const std::string& lr_id) {
        return db.count("SELECT id FROM images WHERE lr_id = '" + lr_id + "'");
    }
    void add_box(std::int64_t image, const std::string& cols, const std::string& values) {
        db.exec(fmt::format("INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, {}) VALUES ({}, {})",
                            cols, image, values));
    }
};

TEST(OverlapsObstacle, DropRules) {
    struct Case {
        const char* name;
        float a[4];
        float b[4];
        bool dropped;
    };
    const Case cases[] = {
        {"same box", {0.1f, 0.1f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.5f, 0.5f}, true},
        {"IoU just above one half", {0, 0, 1, 0.51f}, {0, 0, 1, 1}, true},
        {"IoU of one half exactly is kept", {0, 0, 0.75f, 0.25f}, {0.25f, 0, 1, 0.25f}, false},
        {"inside a large refused zone", {0.4f, 0.4f, 0.5f, 0.5f}, {0, 0, 1, 1}, true},
        {"obstacle inside the fresh box", {0, 0, 1, 1}, {0.4f, 0.4f, 0.5f, 0.5f}, true},
        {"disjoint", {0, 0, 0.2f, 0.2f}, {0.5f, 0.5f, 0.9f, 0.9f}, false},
        {"zero-area fresh box inside", {0.3f, 0.3f, 0.3f, 0.6f}, {0, 0, 1, 1}, false},
        {"zero-area fresh box on a zero-area obstacle", {0.3f, 0.3f, 0.3f, 0.6f}, {0.3f, 0.3f, 0.3f, 0.6f}, false},
        // A corner that is not a number leaves the intersection to the other
        // box's edge: the obstacle is still wholly covered.
        {"NaN corner of the fresh box", {std::nanf(""), 0, 1, 1}, {0, 0, 1, 1}, true},
        {"NaN corner of the obstacle", {0.2f, 0.2f, 0.4f, 0.4f}, {0, 0, std::nanf(""), 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlaps_obstacle(c.a[0], c.a[1], c.a[2], c.a[3], c.b[0], c.b[1], c.b[2], c.b[3]), c.dropped);
    }
}

// A photo stored for the first time keeps out of the zones refused on its
// own identifier only: another photo's zones and boxes do not count.
TEST_F(PersistTest, ANewPhotoKeepsOutOfItsRefusedZones) {
    persist("other", {});
    add_box(image_id("other"), "state", "0.20, 0.30, 0.10, 0.10, 'validated'");
    db.exec("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES "
            "('new', 0.5, 0.5, 0.5, 0.5), ('other', 0.0, 0.0, 0.1, 0.1)");
    const std::vector<Detection> fresh = {
        box(0.70f, 0.70f, 0.75f, 0.75f),  // inside its refused zone
        box(0.01f, 0.01f, 0.09f, 0.09f),  // inside the other photo's zone
        box(0.20f, 0.30f, 0.30f, 0.40f),  // over the other photo's box
    };
    {
        auto w = state.writer->lock();
        auto tx = quillo_core::db::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        auto r = persist_new_photo(*w, *state.journal_writes, NewPhoto{.session_id = 1, .catalog = "src", .lr_id = "new"},
                                   fresh, {});
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE image_id = {}", image_id("new"))), 2);
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE image_id = {} AND bbox_x > 0.6",
                                   image_id("new"))),
              0);
}

TEST_F(PersistTest, DecidedBoxesAndRefusedZonesAreNeverCoveredAgain) {
    persist("a", {});
    auto id = image_id("a");
    // Preserved for five different reasons, plus one undecided box.
    add_box(id, "state", "0.00, 0.00, 0.10, 0.10, 'validated'");
    add_box(id, "state, manual", "0.20, 0.00, 0.10, 0.10, 'to_review', TRUE");
    add_box(id, "state, validated_species", "0.40, 0.00, 0.10, 0.10, 'to_review', 'Vulpes vulpes'");
    add_box(id, "state, breed_manual", "0.60, 0.00, 0.10, 0.10, 'to_review', TRUE");
    add_box(id, "state", "0.80, 0.00, 0.10, 0.10, 'rejected'");
    add_box(id, "state, validated_species", "0.00, 0.50, 0.10, 0.10, 'to_review', '  '");
    db.exec("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES ('a', 0.5, 0.5, 0.5, 0.5)");

    std::vector<Detection> fresh = {
        box(0.01f, 0.01f, 0.11f, 0.11f),   // IoU ~0.68 with the validated box
        box(0.70f, 0.70f, 0.75f, 0.75f),   // inside the refused zone
        box(0.00f, 0.50f, 0.10f, 0.60f),   // over the undecided box: replaces it
        box(0.20f, 0.30f, 0.30f, 0.40f),   // free
    };
    std::vector<std::optional<AestheticsScore>> scores = {
        AestheticsScore{"sharp", 0.1f, 1.0f}, AestheticsScore{"soft", 0.2f, 2.0f},
        AestheticsScore{"blurry", 0.3f, 3.0f}, std::nullopt};
    persist("a", fresh, {.scores = scores});

    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE image_id = {}", id)), 7);
    // The two inserted boxes carry their own scores, matched by position.
    EXPECT_EQ(db.str("SELECT focus_label FROM detections WHERE bbox_y = 0.5 AND state = 'to_review' "
                     "AND validated_species IS NULL"),
              "blurry");
    EXPECT_EQ(db.str("SELECT focus_label || ':' || CAST(aesthetics_score IS NULL AS VARCHAR) FROM detections "
                     "WHERE bbox_y BETWEEN 0.29 AND 0.31"),
              "unknown:true");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE validated_species = '  '"), 0);

    // Nothing found: only the undecided boxes go.
    persist("a", {});
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE image_id = {}", id)), 5);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'a' AND kind = 'analysis_done'"), 3);
}

TEST_F(PersistTest, PathsAreFilledNeverReplacedAndAHandPlacedCountryStays) {
    persist("a", {}, {.thumb = std::string("/t/a1.jpg")});
    persist("a", {}, {.thumb = std::string("/t/a2.jpg")});
    EXPECT_EQ(db.str("SELECT thumbnail_path FROM images WHERE lr_id = 'a'"), "/t/a1.jpg");

    db.exec("INSERT INTO images (lr_id, lr_path) VALUES ('b', '')");
    persist("b", {}, {.thumb = std::string("/t/b.jpg")});
    EXPECT_EQ(db.str("SELECT thumbnail_path || ' ' || lr_path FROM images WHERE lr_id = 'b'"), "/t/b.jpg /p/b");

    db.exec("INSERT INTO images (lr_id, country, country_code, location_manual) VALUES ('c', 'France', 'FR', TRUE)");
    persist("c", {}, {.country = std::string("Germany"), .code = std::string("DE")});
    EXPECT_EQ(db.str("SELECT country_code FROM images WHERE lr_id = 'c'"), "FR");

    // A country given by name is stored in its canonical form.
    persist("d", {}, {.country = std::string("france")});
    EXPECT_EQ(db.str("SELECT country || '/' || country_code FROM images WHERE lr_id = 'd'"), "France/FR");
    // No country given: the stored one stays.
    persist("d", {});
    EXPECT_EQ(db.str("SELECT country_code FROM images WHERE lr_id = 'd'"), "FR");
}

TEST_F(PersistTest, ReprojectionMovesDecidedBoxesOnly) {
    using quillo_core::vantor_link::Geometry;
    persist("a", {});
    auto id = image_id("a");
    add_box(id, "state", "0.05, 0.05, 0.10, 0.10, 'rejected'");
    add_box(id, "state", "0.60, 0.60, 0.20, 0.20, 'validated'");
    add_box(id, "state", "0.05, 0.05, 0.10, 0.10, 'to_review'");
    auto journal = db.count("SELECT COUNT(*) FROM changes");

    Geometry full;
    {
        auto w = state.writer->lock();
        auto same = reproject_preserved_boxes(*w, *state.journal_writes, "a", full, full);
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, 0);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes"), journal);

    // Crop to the lower-right half quarter: the rejected box falls out.
    Geometry crop{0.5f, 0.5f, 0.5f, 0.5f, 0, 0};
    {
        auto w = state.writer->lock();
        auto moved = reproject_preserved_boxes(*w, *state.journal_writes, "a", full, crop);
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, 2);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE state = 'rejected' AND out_of_frame"), 1);
    EXPECT_EQ(db.str("SELECT printf('%.2f %.2f %.2f %.2f', bbox_x, bbox_y, bbox_w, bbox_h) FROM detections "
                     "WHERE state = 'validated' AND NOT out_of_frame"),
              "0.20 0.20 0.40 0.40");
    EXPECT_EQ(db.str("SELECT printf('%.2f', bbox_x) FROM detections WHERE state = 'to_review'"), "0.05");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'detections_changed'"), 1);
}

}  // namespace

namespace {

// A new photo as the road hands it over, named (with nothing to name).
StoreInput new_photo_input(const std::string& lr_id, const std::vector<Detection>& boxes) {
    StoreInput in;
    in.catalog = "src";
    in.session_id = 1;
    in.lr_id = lr_id;
    in.identity.seen_new = true;
    in.identity.path = "/p/" + lr_id;
    in.boxes = boxes;
    in.scores.assign(boxes.size(), std::nullopt);
    in.names = FreshNames{};
    in.names->namings.assign(boxes.size(), quillo_core::store::BoxNaming{});
    return in;
}

}  // namespace

// A scan worker's photos wait in its lane until a group commits them, then
// finish; one whose row was made meanwhile is rolled back whole and goes to
// the redo list, its thumbnail discarded.
TEST_F(PersistTest, ALaneCommitsBehindTheWorkerAndRedoesAPhotoStoredMeanwhile) {
    const std::vector<Detection> two = {box(0.1f, 0.1f, 0.3f, 0.3f), box(0.5f, 0.5f, 0.8f, 0.8f)};
    std::vector<std::string> finished, redone;
    auto finish = [&](std::string lr_id) {
        return [&finished, lr_id](const AnalysisContext&, const StoredFrame& stored) {
            EXPECT_TRUE(stored.named);
            finished.push_back(lr_id);
        };
    };
    auto redo = [&](std::string lr_id) {
        return [&redone, lr_id](const AnalysisContext&) { redone.push_back(lr_id); };
    };
    // A staged thumbnail, published at the commit or discarded with the photo.
    auto thumbnail = [&](const std::string& name) {
        ThumbnailWrite t;
        t.path = (tmp.path() / (name + ".jpg")).string();
        t.target = tmp.path() / (name + ".jpg");
        t.staged = tmp.path() / (name + ".staged");
        std::ofstream(*t.staged) << "jpeg";
        return t;
    };
    auto rows = [&](const std::string& lr_id) {
        return db.count("SELECT COUNT(*) FROM images WHERE lr_id = '" + lr_id + "'");
    };
    {
        PersistLane a{AnalysisContext(state)}, b{AnalysisContext(state)};
        a.hold(new_photo_input("a1", two), thumbnail("a1"), finish("a1"), redo("a1"));
        b.hold(new_photo_input("b1", two), thumbnail("b1"), finish("b1"), redo("b1"));
        // Handed over, not stored: the workers went on.
        EXPECT_EQ(rows("a1") + rows("b1"), 0);
        EXPECT_TRUE(finished.empty());
        // The next photo of one lane settles its last: both lanes' photos go
        // in that group.
        a.hold(new_photo_input("a2", two), thumbnail("a2"), finish("a2"), redo("a2"));
        EXPECT_EQ(rows("a1"), 1);
        EXPECT_EQ(rows("b1"), 1);
        EXPECT_EQ(finished, std::vector<std::string>{"a1"});  // b1 finishes on its own worker
        b.settle();
        EXPECT_EQ(finished, (std::vector<std::string>{"a1", "b1"}));
        EXPECT_TRUE(std::filesystem::exists(tmp.path() / "b1.jpg"));

        // Another pass stores a2 before the lane commits it.
        persist("a2", {});
        a.settle();
        EXPECT_EQ(rows("a2"), 1);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                           "WHERE i.lr_id = 'a2'"),
                  0);  // nothing of the lane's write
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a2.jpg"));
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a2.staged"));
        EXPECT_TRUE(redone.empty());  // run by the worker, with no frame in hand
        a.redo_failed();
        EXPECT_EQ(redone, std::vector<std::string>{"a2"});
        a.redo_failed();
        EXPECT_EQ(redone.size(), 1u);

        // Without a way to ingest it again, the photo is a skip.
        b.hold(new_photo_input("b3", two), thumbnail("b3"), finish("b3"), {});
        persist("b3", {});
        b.settle();
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'b3' AND reason = 'persist_error'"), 1);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'a2'"), 0);

        // A lane that goes away commits what it holds.
        b.hold(new_photo_input("b2", two), thumbnail("b2"), finish("b2"), redo("b2"));
    }
    EXPECT_EQ(rows("b2"), 1);
    EXPECT_EQ(finished, (std::vector<std::string>{"a1", "b1", "b2"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                       "WHERE i.lr_id IN ('a1', 'b1', 'b2')"),
              6);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id IN ('a1', 'b1', 'b2')"),
              3);
}
