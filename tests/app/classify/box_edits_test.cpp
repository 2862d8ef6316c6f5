/*
 * Calls the two box-editing handlers directly, one redrawing a stored box and one adding a
 * hand-drawn box, and checks what they leave behind. A test first stores a photo, usually its
 * thumbnail and some boxes, then makes the edit and compares the reply, the detections row and
 * often the journal in the changes table. The thumbnail has to be written before the call, because
 * names and scores are computed from its pixels. The coloured stripes make the expected name
 * follow from the position: red gives the fox, green the wolf. One test builds its own fixture
 * without an engine, to show what is stored when nothing can be named.
 */
#include "app/classify/box_edits.h"

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kBlueBox;
using quillo_test::kGreenBox;
using quillo_test::kRedBox;
using nlohmann::json;

// GoogleTest builds a new object for each test, so rows, ids and journal counts start afresh every
// time.
struct BoxEdits : ::testing::Test {
    quillo_test::PhotoFixture s;

    // Only the geometry is sent. The id inside the StoredBox is dropped, and the box to change is
    // chosen by the handler's id argument.
    static BboxUpdateBody over(const quillo_test::StoredBox& b) { return {{b.x, b.y, b.w, b.h}}; }
    json reply(const Response& r) { return json::parse(r.body); }
    // Counts per photo, so a test can show both that an edit was announced exactly once and that a
    // refused one was not announced at all.
    std::int64_t journal(const std::string& lr_id) {
        return s.count("SELECT count(*) FROM changes WHERE kind = 'detections_changed' AND lr_id = '" + lr_id + "'");
    }
};

TEST_F(BoxEdits, ARedrawnBoxIsScoredAndNamedAgainWhileUndecided) {
    s.add_photo("p", 1);
    s.write_thumbnail("p");
    // The red box, named the fox, with old scores and an embedding.
    s.add_box(1, kRedBox, ", candidates, candidates_geo, aesthetics_score, focus_label",
              ", '[{\"label\":\"Vulpes vulpes (Red Fox)\"}]', 'old', 0.123, 'old'");
    // An embedding describes the pixels of the old crop, so it must not outlive the redraw.
    s.exec("INSERT INTO detection_embeddings VALUES (1, 'm', 1, '\\x00'::BLOB)");

    // Redrawn over the green stripe: now the wolf.
    auto r = handle_update_bbox(s.state, 1, over(kGreenBox));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(reply(r), (json{{"ok", true}}));
    EXPECT_EQ(s.top_label(1), "Canis lupus (Wolf)");
    EXPECT_FALSE(s.str("SELECT candidates_geo FROM detections WHERE id = 1"));
    EXPECT_EQ(s.count("SELECT count(*) FROM detection_embeddings"), 0);
    // 0.123 and 'old' are marker values planted above; finding them again would mean the scores
    // were not computed anew for the new crop.
    EXPECT_NE(s.str("SELECT CAST(aesthetics_score AS TEXT) FROM detections WHERE id = 1"), "0.123");
    EXPECT_NE(s.str("SELECT focus_label FROM detections WHERE id = 1"), "old");
    // std::to_string writes six decimals and the database text does not, so only the first four
    // characters are compared: 0.05 becomes "0.050000" and then "0.05".
    EXPECT_EQ(s.str("SELECT CAST(bbox_x AS TEXT) FROM detections WHERE id = 1"), std::to_string(kGreenBox.x).substr(0, 4));
    EXPECT_EQ(journal("p"), 1);
}

TEST_F(BoxEdits, ADecidedBoxKeepsItsNamesAndAMissingThumbnailKeepsTheScores) {
    s.add_photo("p", 1);
    s.write_thumbnail("p");
    s.add_box(1, kRedBox, ", candidates, aesthetics_score", ", '[{\"label\":\"mine\"}]', 0.123");
    s.exec("UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes' WHERE id = 1");
    EXPECT_EQ(handle_update_bbox(s.state, 1, over(kGreenBox)).status, 200u);
    // The decision protects the names, state and species. The scores below are still replaced,
    // since they describe the pixels now inside the box.
    EXPECT_EQ(s.top_label(1), "mine");
    EXPECT_EQ(s.str("SELECT state || '/' || validated_species FROM detections WHERE id = 1"), "validated/Vulpes vulpes");
    EXPECT_NE(s.str("SELECT CAST(aesthetics_score AS TEXT) FROM detections WHERE id = 1"), "0.123");

    // No thumbnail: the geometry stands, nothing else changes.
    s.add_photo("bare", 2, "cat", false);
    s.add_box(2, {7, 0.1f, 0.1f, 0.2f, 0.2f}, ", candidates, aesthetics_score", ", '[{\"label\":\"mine\"}]', 0.5");
    // The box is moved, not cropped: x goes from -0.2 to 0.0 and the width stays 0.5, where
    // cropping would leave 0.3.
    EXPECT_EQ(handle_update_bbox(s.state, 7, {{-0.2f, 0.1f, 0.5f, 0.3f}}).status, 200u);
    EXPECT_EQ(s.str("SELECT concat_ws('|', bbox_x, bbox_w, aesthetics_score) FROM detections WHERE id = 7"),
              "0.0|0.5|0.5");
    EXPECT_EQ(journal("bare"), 1);
}

TEST_F(BoxEdits, RedrawRefusals) {
    s.add_photo("p", 1);
    s.add_box(1, kRedBox);
    auto r = handle_update_bbox(s.state, 99, over(kGreenBox));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(reply(r), (json{{"ok", false}, {"error", "detection not found"}}));
    // Starting 0.001 before the right edge is refused with 400, not shifted inwards as a negative
    // x is.
    r = handle_update_bbox(s.state, 1, {{0.999f, 0.2f, 0.1f, 0.1f}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(s.str("SELECT CAST(bbox_x AS TEXT) FROM detections WHERE id = 1"), "0.05");
    EXPECT_EQ(journal("p"), 0);
}

TEST_F(BoxEdits, AHandDrawnBoxIsStoredNamedAndScored) {
    s.add_photo("p", 1);
    s.write_thumbnail("p");
    // Two sessions exist, so the 41 expected below must come from the photo's own row and not from
    // the newest session.
    s.exec("INSERT INTO sessions (id) VALUES (41), (42)");
    s.exec("UPDATE images SET session_id = 41 WHERE id = 1");
    s.add_box(1, {5, 0.1f, 0.1f, 0.1f, 0.1f});  // the highest id is not the new one's

    auto r = handle_manual_detection(s.state, {"p", {kGreenBox.x, kGreenBox.y, kGreenBox.w, kGreenBox.h}});
    ASSERT_EQ(r.status, 200u);
    const auto id = reply(r)["id"].get<std::int64_t>();
    EXPECT_NE(id, 5);
    EXPECT_EQ(s.str(fmt::format("SELECT concat_ws('|', animal_class, state, manual, keywords_written, "
                                "rtdetr_confidence, session_id) FROM detections WHERE id = {}",
                                id)),
              "manual|to_review|true|false|1.0|41");
    EXPECT_EQ(s.top_label(id), "Canis lupus (Wolf)");
    EXPECT_TRUE(s.str(fmt::format("SELECT CAST(aesthetics_score AS TEXT) FROM detections WHERE id = {}", id)));
    EXPECT_EQ(journal("p"), 1);

    // Drawn past the edge: moved inside like a redrawn box.
    r = handle_manual_detection(s.state, {"p", {-0.5f, 0.1f, 0.3f, 2.0f}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(s.str(fmt::format("SELECT concat_ws('|', bbox_x, bbox_y + bbox_h <= 1.0) FROM detections WHERE id = {}",
                                reply(r)["id"].get<std::int64_t>())),
              "0.0|true");

    r = handle_manual_detection(s.state, {"nobody", {0.1f, 0.1f, 0.1f, 0.1f}});
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(reply(r), (json{{"ok", false}, {"error", "image not found"}}));
    EXPECT_EQ(handle_manual_detection(s.state, {"p", {0.999f, 0.1f, 0.1f, 0.1f}}).status, 400u);
    // The existing box and the two accepted drawings make 3; neither refusal left a row.
    EXPECT_EQ(s.count("SELECT count(*) FROM detections"), 3);
}

TEST(BoxEditsWithoutEngine, AHandDrawnBoxWithNoSessionAnywhereHasNone) {
    quillo_test::PhotoFixture s(false);
    s.add_photo("p", 1);
    s.write_thumbnail("p");
    s.exec("INSERT INTO sessions (id) VALUES (9)");  // another source's session is not this photo's
    auto r = handle_manual_detection(s.state, {"p", {0.1f, 0.1f, 0.2f, 0.2f}});
    ASSERT_EQ(r.status, 200u);
    const auto id = json::parse(r.body)["id"].get<std::int64_t>();
    // concat_ws skips NULL values, so the missing session is turned into 'none' to keep its place
    // in the text. Without an engine the names are an empty list, yet the scores are still
    // computed.
    EXPECT_EQ(s.str(fmt::format("SELECT concat_ws('|', candidates, coalesce(CAST(session_id AS TEXT), 'none'), "
                                "aesthetics_score IS NOT NULL) FROM detections WHERE id = {}",
                                id)),
              "[]|none|true");

    // The plug-in's open identify session is the next choice.
    s.state.identify->identify_session.set(IdentifySession{std::nullopt, 9, 0});
    r = handle_manual_detection(s.state, {"p", {0.4f, 0.1f, 0.2f, 0.2f}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(s.count(fmt::format("SELECT session_id FROM detections WHERE id = {}",
                                  json::parse(r.body)["id"].get<std::int64_t>())),
              9);
}

}  // namespace
